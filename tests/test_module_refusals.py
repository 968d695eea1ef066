"""Bad input to the vqgauss module: every public method refuses what it
cannot work on with an exception that names the problem, before doing any
work, without printing, and without touching the caller's objects.  Next to
each refusal stand the limits that are still accepted, so a check that is
too eager shows too.  The companion's refusals are in
test_tools_refusals.py."""

import copy
import ctypes
import faulthandler
import math
import pickle
import re
import sys

import numpy as np
import pytest

import vqgauss

INF, NAN = math.inf, math.nan
MODEL_FIELDS = ["Flag", "Cls", "indexCmp", "indexCls", "maxVar",
                "lnGaussPrb", "Mean", "Var", "lnVar"]

_libc = ctypes.CDLL(None)


@pytest.fixture(autouse=True)
def watchdog():
    # Several of these inputs made the unguarded algorithms loop for ever
    # (RandomInitPoint with more clusters than vectors, the split loop without
    # a bound).  faulthandler's own thread ends such a run, whatever holds the
    # interpreter lock, with a traceback naming the test.
    faulthandler.dump_traceback_later(120, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def data():
    """30 2-D vectors in two groups: enough for two clusters everywhere."""
    return [[float(i % 7) + (20.0 if i >= 15 else 0.0), float((3 * i) % 11)]
            for i in range(30)]


def model(**fields):
    m = vqgauss.RModelStage()
    for k, v in fields.items():
        setattr(m, k, v)
    return m


def start_model(**over):
    return model(**{"Cls": 2, "Mean": [[1.0, 2.0], [21.0, 5.0]], **over})


def complete_model(**over):
    base = {"Flag": True, "Cls": 2,
            "lnGaussPrb": [math.log(0.5), math.log(0.5)],
            "Mean": [[3.0, 5.0], [23.0, 5.0]],
            "Var": [[2.0, 3.0], [2.0, 3.0]],
            "lnVar": [[math.log(2.0), math.log(3.0)], [math.log(2.0), math.log(3.0)]]}
    return model(**{**base, **over})


def snapshot(obj):
    if isinstance(obj, vqgauss.RModelStage):
        return repr({f: getattr(obj, f) for f in MODEL_FIELDS})
    return repr(obj)  # repr, not ==, so NaN equals itself


def owner(method):
    if method in ("EM_Alg", "Likelihood"):
        return vqgauss.TGaussianMixture()
    return vqgauss.TLindeBuzoGray()


def assert_refused(capfd, method, args, patterns, exc_type=ValueError):
    before = [snapshot(a) for a in args]
    with pytest.raises(exc_type) as exc:
        getattr(owner(method), method)(*args)
    msg = str(exc.value)
    for p in patterns:
        assert re.search(p, msg, re.I), f"{method}: message {msg!r} does not match {p!r}"
    assert capfd.readouterr().out == ""
    assert [snapshot(a) for a in args] == before
    return msg


# The second argument that goes with a data set for each method.
SECOND = {
    "RandomInitPoint": lambda: 2,
    "LindeBuzoGray_N": lambda: 2,
    "K_MeanGeneral": start_model,
    "EM_Alg": lambda: 2,
    "Likelihood": complete_model,
}
ALL = list(SECOND)


def _short(d):
    d[3] = d[3][:1]
    return d


def _put(value, row=5, col=1):
    def edit(d):
        d[row][col] = value
        return d
    return edit


def _empty_first(d):
    d[0] = []
    return d


# Empty data: the methods that need a vector refuse it.  (The splitting
# driver refuses it with its warning lines and Likelihood scores it as the
# floor of the log domain: their own tests have those.)
@pytest.mark.parametrize("method, edit, patterns", [
    pytest.param(m, edit, pats, id=f"{m}-{name}")
    for name, edit, methods, pats in [
        ("empty data set", lambda d: [], ["RandomInitPoint", "K_MeanGeneral", "EM_Alg"], [r"empty"]),
        ("empty first vector", _empty_first, [m for m in ALL if m != "Likelihood"],
         [r"first vector", r"empty"]),
    ] for m in methods])
def test_empty_data_set_is_a_value_error(method, edit, patterns, capfd):
    assert_refused(capfd, method, (edit(data()), SECOND[method]()), [r"data set"] + patterns)


# NCls out of range is a ValueError; of another type, or beyond a C int, a
# TypeError.  Either way the message is short, whatever the data set.
_COUNT_TYPES = [
    (2 ** 31, r"NCls = 2147483648 is outside the range of a C int"),
    (-2 ** 31 - 1, r"NCls = -2147483649 is outside"),
    (2 ** 80, r"NCls is an int beyond 64 bits"),
    (np.int64(2 ** 40), r"NCls = 1099511627776 is outside"),
    (2.0, r"NCls must be an int, not float \(2.0\)"),
    (np.float64(2.0), r"NCls must be an int, not numpy.float64"),
    ("2", r"NCls must be an int, not str"),
    (None, r"NCls must be an int, not NoneType"),
]


@pytest.mark.parametrize("method, rows, n, exc, patterns", [
    ("LindeBuzoGray_N", 30, 0, ValueError, [r"NCls", r"\b1\b", r"\b0\b"]),
    ("LindeBuzoGray_N", 30, -1, ValueError, [r"NCls", r"-1"]),
    ("LindeBuzoGray_N", 30, -2 ** 31, ValueError, [r"NCls", str(-2 ** 31)]),
    ("RandomInitPoint", 30, 0, ValueError, [r"NCls", r"\b0\b"]),
    ("RandomInitPoint", 30, -1, ValueError, [r"NCls", r"-1"]),
    ("EM_Alg", 30, 0, ValueError, [r"NCls", r"\b0\b"]),
    ("EM_Alg", 30, -7, ValueError, [r"NCls", r"-7"]),
    # no fifth distinct vector to draw among four
    ("RandomInitPoint", 4, 5, ValueError, [r"NCls", r"\b5\b", r"\b4\b"]),
    ("RandomInitPoint", 1, 2 ** 31 - 1, ValueError, [r"NCls", str(2 ** 31 - 1), r"\b1\b"]),
] + [(method, None, n, TypeError, [pattern]) for method in ("RandomInitPoint", "LindeBuzoGray_N", "EM_Alg")
     for n, pattern in _COUNT_TYPES])
def test_bad_cluster_count_is_refused(method, rows, n, exc, patterns, capfd):
    d = _big() if rows is None else data()[:rows]  # 2000 x 39: its printed form would run long
    msg = assert_refused(capfd, method, (d, n), patterns, exc_type=exc)
    assert len(msg) < 150


@pytest.mark.parametrize("start, patterns", [
    (start_model(Cls=0), [r"Cls", r"\b1\b", r"\b0\b"]),
    (start_model(Cls=-1), [r"Cls", r"-1"]),
    (start_model(Mean=[[1.0, 2.0]]), [r"Mean", r"\b1\b", r"\b2\b"]),
    (start_model(Cls=3), [r"Mean", r"\b2\b", r"\b3\b"]),
    (start_model(Mean=[[1.0, 2.0], [21.0]]), [r"(centre|row) 1", r"dimension|fewer|short"]),
    (start_model(Mean=[[], [21.0, 5.0]]), [r"(centre|row) 0"]),
    (start_model(Mean=[[INF, 2.0], [21.0, 5.0]]), [r"(centre|row) 0", r"not finite"]),
    (start_model(Mean=[[1.0, 2.0], [21.0, NAN]]), [r"(centre|row) 1", r"not finite"]),
], ids=["Cls 0", "Cls -1", "1 row for Cls 2", "2 rows for Cls 3", "short centre",
        "empty centre", "inf centre", "nan centre"])
def test_bad_k_means_start_is_a_value_error(start, patterns, capfd):
    assert_refused(capfd, "K_MeanGeneral", (data(), start), [r"model"] + patterns)


# A wrong number of arguments, a keyword, and EvklDistance's numbers are
# refused by pybind11 before any conversion of the system's own; its message
# lists every argument given (a whole data set), so the binding names the
# argument instead.
@pytest.mark.parametrize("method, args, says", [
    ("EM_Alg", (data(),), r"TGaussianMixture\.EM_Alg\(\) takes 2 arguments \(SetVectors, NCls\), got 1$"),
    ("Likelihood", (data(), complete_model(), 0), r"\.Likelihood\(\) takes 2 arguments \(SeqCoff, rms\), got 3$"),
    ("EvklDistance", ("2.5", -1.0, 1), r"EvklDistance\(\): Point1 must be a real number, not str \('2\.5'\)$"),
    ("EvklDistance", (2.5, [-1.0], 1), r"EvklDistance\(\): Point2 must be a real number, not list$"),
    ("EvklDistance", (2.5, -1.0, 2**31), r"size must be an int within the C int range, not int \(2147483648\)$"),
])
def test_wrong_argument_counts_are_type_errors(method, args, says, capfd):
    msg = assert_refused(capfd, method, args, [], exc_type=TypeError)
    assert re.search(says, msg) and len(msg) < 300


def test_refused_keywords_and_field_values_never_print_the_data(capfd):
    big = [[float(i), float(i % 7)] for i in range(2000)]
    with pytest.raises(TypeError) as kw:
        vqgauss.TGaussianMixture().EM_Alg(big, NCls=3)
    assert str(kw.value) == ("TGaussianMixture.EM_Alg() takes its arguments by position, (SetVectors, NCls), "
                             "not by keyword (got NCls=)")
    m = complete_model(Mean=big, Var=big, lnVar=big)
    for field, value, says in [("Cls", "3", "an int within the C int range, not str ('3')"),
                               ("Cls", 2**31, "an int within the C int range, not int (2147483648)"),
                               ("maxVar", "x", "a real number, not str ('x')"),
                               ("lnGaussPrb", ["a"], "a sequence of real numbers, not list"),
                               ("Flag", "yes", "True or False, not str ('yes')")]:
        before = copy.copy(m)
        with pytest.raises(TypeError) as e:
            setattr(m, field, value)
        assert str(e.value) == f"RModelStage.{field} must be {says}"
        assert getattr(m, field) == getattr(before, field)
    with pytest.raises(TypeError, match=r"^RArg\.Mean must be a sequence of real numbers, not int \(1\)$"):
        vqgauss.RArg().Mean = 1
    with pytest.raises(TypeError, match=r"^TGaussianMixture\.EM_Alg\(\) must be called on a TGaussianMixture$"):
        vqgauss.TGaussianMixture.EM_Alg()
    with pytest.raises(TypeError, match=r"^TLindeBuzoGray\.EvklDistance\(\) must be called on a TLindeBuzoGray, "
                                        r"not vqgauss\.RModelStage$"):
        vqgauss.TLindeBuzoGray.EvklDistance(vqgauss.RModelStage(), 1.0, 2.0, 1)
    assert capfd.readouterr().out == ""


# ------------------------------------------------------- adversarial table
#
# Every refusal of a data set, a count or a model is a short message that
# names the position and what was found there, never pybind11's generic one
# (which prints the whole argument), and never a C++ library message.

class Liar:
    """A sequence whose __len__ claims `n` items but which holds `items`."""

    def __init__(self, items, n):
        self.items, self.n = items, n

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        return self.items[i]


def _row(i, value):
    def edit(d):
        d[i] = value
        return d
    return edit


def _big(value=None):
    # 2000 x 39: a data set whose printed form would run to megabytes
    rows = [[float((7 * i + k) % 13) for k in range(39)] for i in range(2000)]
    if value is not None:
        rows[1234][17] = value
    return rows


def _array(dtype=np.float64, value=None, order="C"):
    a = np.array(data(), dtype=dtype, order=order)
    if value is not None:
        a[5, 1] = value
    return a


def _limit(n, d):
    # the largest magnitude a data set of n vectors of d components may hold
    return math.sqrt(sys.float_info.max / (8.0 * max(n, d)))


BAD_SETS = [
    ("vector shorter than the first", lambda: _short(data()), None, ValueError, [r"data set: vector 3", r"fewer"]),
    ("nan", lambda: _put(NAN)(data()), None, ValueError, [r"data set: vector 5", r"not finite", r"nan"]),
    ("inf", lambda: _put(INF)(data()), None, ValueError, [r"data set: vector 5", r"not finite", r"inf"]),
    ("-inf", lambda: _put(-INF, row=0, col=0)(data()), None, ValueError, [r"data set: vector 0", r"not finite"]),
    ("str among 2000x39", _big, "x", TypeError,
     [r"data set: vector 1234 component 17 must be a real number, not str \('x'\)"]),
    ("None", lambda: _put(None)(data()), None, TypeError, [r"vector 5 component 1", r"NoneType"]),
    ("complex", lambda: _put(1 + 2j)(data()), None, TypeError, [r"vector 5 component 1", r"complex"]),
    ("numpy complex64", lambda: _put(np.complex64(1))(data()), None, TypeError,
     [r"vector 5 component 1", r"numpy.complex64"]),
    ("list as a number", lambda: _put([1.0])(data()), None, TypeError, [r"vector 5 component 1", r"\blist\b"]),
    ("int beyond a double", lambda: _put(10 ** 400)(data()), None, ValueError,
     [r"vector 5 component 1", r"int too large"]),
    ("square overflows", lambda: _put(1e200)(data()), None, ValueError,
     [r"vector 5 component 1", r"e\+(199|200)", r"beyond the largest magnitude", r"rescale"]),
    ("just beyond the limit", lambda: _put(_limit(30, 2) * (1 + 1e-15))(data()), None, ValueError,
     [r"vector 5 component 1", r"rescale"]),
    ("bytes as a vector", lambda: _row(3, b"ab")(data()), None, TypeError,
     [r"vector 3 must be a sequence of numbers, not bytes"]),
    ("str as a vector", lambda: _row(3, "ab")(data()), None, TypeError, [r"vector 3", r"not str"]),
    ("number as a vector", lambda: _row(3, 2.5)(data()), None, TypeError, [r"vector 3", r"float \(2.5\)"]),
    ("set as a vector", lambda: _row(3, {1.0, 2.0})(data()), None, TypeError, [r"vector 3", r"\bset\b"]),
    ("flat list", lambda: [1.0, 2.0], None, TypeError, [r"vector 0", r"float"]),
    ("lying vector length", lambda: _row(0, Liar([1.0, 2.0], 3))(data()), None, ValueError,
     [r"vector 0 claims 3 components \(__len__\) but has only 2"]),
    ("lying data set length", lambda: Liar(data(), 40), None, ValueError,
     [r"claims 40 vectors \(__len__\) but has only 30"]),
    ("length beyond a C int", lambda: Liar(data(), 2 ** 40), None, ValueError, [r"1099511627776 vectors"]),
    ("str", lambda: "ab", None, TypeError, [r"data set must be a sequence of vectors", r"not str"]),
    ("bytes", lambda: b"ab", None, TypeError, [r"not bytes"]),
    ("generator", lambda: (r for r in data()), None, TypeError, [r"not generator"]),
    ("dict", lambda: {0: [1.0, 2.0]}, None, TypeError, [r"not dict"]),
    ("complex array", lambda: _array(np.complex128), None, TypeError, [r"complex", r"'Zd'"]),
    ("3-D array", lambda: _array()[:, :, None], None, TypeError, [r"3-dimensional", r"30 x 2 x 1"]),
    ("0-D array", lambda: np.array(1.0), None, TypeError, [r"0-dimensional"]),
    ("1-D array", lambda: np.arange(4.0), None, TypeError, [r"vector 0", r"numpy.float64"]),
    ("record array", lambda: np.zeros((30, 2), dtype=[("a", "f8")]), None, TypeError, [r"no real numbers"]),
    ("string array", lambda: np.array([["a", "b"]] * 30), None, TypeError, [r"no real numbers"]),
    ("float32 with NaN", lambda: _array(np.float32, np.nan), None, ValueError,
     [r"vector 5 component 1", r"not finite"]),
    ("float32 memoryview with inf", lambda: memoryview(_array(np.float32, np.inf)), None, ValueError,
     [r"vector 5 component 1", r"not finite \(inf\)"]),
    ("Fortran order 1e200", lambda: _array(value=1e200, order="F"), None, ValueError,
     [r"vector 5 component 1", r"e\+(199|200)"]),
    ("2000x39 array with NaN", lambda: np.array(_big(np.nan)), None, ValueError,
     [r"vector 1234 component 17", r"not finite"]),
]


@pytest.mark.parametrize("method", ALL)
@pytest.mark.parametrize("make, arg, exc, patterns", [
    pytest.param(make, arg, exc, pats, id=name) for name, make, arg, exc, pats in BAD_SETS])
def test_bad_data_set_gets_a_short_message(method, make, arg, exc, patterns, capfd):
    d = make(arg) if arg is not None else make()
    msg = assert_refused(capfd, method, (d, SECOND[method]()), patterns, exc_type=exc)
    assert len(msg) < 300


@pytest.mark.parametrize("method", ["K_MeanGeneral", "Likelihood"])
@pytest.mark.parametrize("m, found", [
    (None, "NoneType"), (vqgauss.RArg(), "vqgauss.RArg"), (2, r"int \(2\)"), ([[1.0, 2.0]], "list")])
def test_wrong_model_type_is_a_short_type_error(method, m, found, capfd):
    assert_refused(capfd, method, (_big(), m),
                   [r"^the model must be a vqgauss.RModelStage, not " + found], exc_type=TypeError)


def _set(field, j, k, value):
    m = complete_model()
    if field == "lnGaussPrb":
        m.lnGaussPrb = [value if i == j else w for i, w in enumerate(m.lnGaussPrb)]
    else:
        rows = getattr(m, field)
        rows[j][k] = value
        setattr(m, field, rows)
    return m


def _with_row(field, k, row):
    m = complete_model()
    rows = getattr(m, field)
    rows[k] = row
    setattr(m, field, rows)
    return m


# A model to score that is no mixture: rows missing or short, then values
# that give NaN or infinite scores.  Each is named by field, row and component.
@pytest.mark.parametrize("m, patterns", [
    pytest.param(complete_model(Cls=-1), [r"Cls", r"-1"], id="Cls -1"),
    pytest.param(complete_model(lnGaussPrb=[0.0]), [r"lnGaussPrb", r"\b2\b"], id="1 weight"),
    pytest.param(complete_model(Mean=[[3.0, 5.0]]), [r"\bMean\b", r"\b2\b"], id="1 mean"),
    pytest.param(complete_model(Var=[[2.0, 3.0]]), [r"\bVar\b", r"\b2\b"], id="1 deviation row"),
    pytest.param(complete_model(lnVar=[[0.0, 0.0]]), [r"\blnVar\b", r"\b2\b"], id="1 log-deviation row"),
    pytest.param(complete_model(Cls=3), [r"lnGaussPrb|Mean|Var", r"\b3\b"], id="Cls 3"),
    pytest.param(_with_row("Mean", 1, [23.0]), [r"\bMean\b", r"(row|centre) 1"], id="short mean"),
    pytest.param(_with_row("Var", 0, [2.0]), [r"\bVar\b", r"row 0"], id="short deviations"),
    pytest.param(_with_row("lnVar", 1, []), [r"\blnVar\b", r"row 1"], id="empty log-deviations"),
] + [pytest.param(_set(field, j, k, value), patterns, id=f"{field} {j} {k} {value}")
     for field, j, k, value, patterns in [
    ("Mean", 0, 1, NAN, [r"Mean row 0 component 1", r"not finite"]),
    ("Mean", 1, 0, INF, [r"Mean row 1 component 0", r"not finite"]),
    ("Mean", 1, 1, -INF, [r"Mean row 1 component 1", r"not finite"]),
    ("Var", 1, 0, 0.0, [r"Var row 1 component 0 is 0", r"positive"]),
    ("Var", 0, 1, -2.0, [r"Var row 0 component 1 is -2", r"positive"]),
    ("Var", 0, 0, NAN, [r"Var row 0 component 0 is nan"]),
    ("Var", 1, 1, INF, [r"Var row 1 component 1 is inf"]),
    ("lnVar", 0, 0, NAN, [r"lnVar row 0 component 0 is nan"]),
    ("lnVar", 1, 1, -INF, [r"lnVar row 1 component 1 is -inf", r"not the log"]),
    ("lnVar", 0, 1, -1e308, [r"lnVar row 0 component 1", r"not the log of a positive finite deviation"]),
    ("lnGaussPrb", 1, None, NAN, [r"lnGaussPrb entry 1 is nan"]),
    ("lnGaussPrb", 0, None, INF, [r"lnGaussPrb entry 0 is inf"]),
]])
def test_model_that_is_no_mixture_is_refused(m, patterns, capfd):
    assert_refused(capfd, "Likelihood", (data(), m), [r"^model: "] + patterns)


def test_component_of_weight_zero_is_scored_as_absent():
    # A log-weight of -inf leaves that component out of every sum.
    gm = vqgauss.TGaussianMixture()
    m = _set("lnGaussPrb", 1, None, -INF)
    m.lnGaussPrb = [0.0, -INF]
    alone = complete_model(Cls=1, lnGaussPrb=[0.0])
    assert gm.Likelihood(data(), m) == gm.Likelihood(data(), alone)


# -------------------------------------- no NaN or infinity in a good result

def _scaled(factor):
    return [[x * factor for x in row] for row in data()]


# Odd inputs that are accepted, each run through every method: whatever
# comes back with Flag true holds finite numbers only.  The one infinity
# allowed is the exact log of a zero deviation (a codebook cluster whose
# vectors agree in a component), which the quantiser reports by design.
ACCEPTED = {
    "at the magnitude limit": lambda: _scaled(_limit(30, 2) / 26.0),
    "tiny values": lambda: _scaled(1e-300),
    "subnormal values": lambda: _scaled(5e-324),
    "huge offset": lambda: [[x + 1e150 for x in row] for row in data()],
    "two points repeated": lambda: [[0.0, 0.0]] * 15 + [[1.0, 1.0]] * 15,
    "int64 array": lambda: _array(np.int64),
    "bool array": lambda: _array(bool),
    "float16 array": lambda: _array(np.float16),
    "big-endian int32": lambda: _array(">i4"),
    "2000x39": _big,
}


def _finite_record(out):
    if not out.Flag:
        return
    assert math.isfinite(out.maxVar)
    assert all(math.isfinite(w) for w in out.lnGaussPrb), out
    assert all(math.isfinite(x) for row in out.Mean for x in row), out
    assert all(math.isfinite(x) for row in out.Var for x in row), out
    for v_row, lv_row in zip(out.Var, out.lnVar):
        for v, lv in zip(v_row, lv_row):
            assert math.isfinite(lv) or (lv == -INF and v == 0.0), out


@pytest.mark.parametrize("name", list(ACCEPTED))
def test_accepted_odd_data_gives_finite_results_or_a_refusal(name, capfd):
    d = ACCEPTED[name]()
    n = len(d)
    lbg, gm = vqgauss.TLindeBuzoGray(), vqgauss.TGaussianMixture()
    _libc.srand(11)
    start = lbg.RandomInitPoint(d, 2)
    _finite_record(start)
    codebook = lbg.LindeBuzoGray_N(d, 2)
    _finite_record(codebook)
    _finite_record(lbg.K_MeanGeneral(d, start))
    try:
        mixture = gm.EM_Alg(d, 2)
    except ValueError as e:
        # only the truthful refusals of data that EM cannot model
        assert re.search(r"no spread|spreads by a deviation of only|collapsed|constant in some dimension", str(e)), e
    else:
        _finite_record(mixture)
        assert mixture.Flag and all(math.isfinite(x) for row in mixture.lnVar for x in row)
        assert math.isfinite(gm.Likelihood(d, mixture))
    scale = max(abs(x) for row in np.asarray(d, dtype=float) for x in row) or 1.0
    dim = len(np.asarray(d)[0])
    broad = complete_model(Cls=1, lnGaussPrb=[0.0], Mean=[[0.0] * dim], Var=[[scale] * dim],
                           lnVar=[[math.log(scale)] * dim])
    assert math.isfinite(gm.Likelihood(d, broad))
    assert n == len(d)
    capfd.readouterr()


# ------------------------------------------------ limits that stay accepted

def _longer_rows(d):
    # every vector after the first carries extra components, which must be ignored
    return [row if i == 0 else row + [1e300, -7.0] for i, row in enumerate(d)]


@pytest.mark.parametrize("method", ["LindeBuzoGray_N", "K_MeanGeneral", "EM_Alg", "Likelihood"])
def test_rows_longer_than_the_first_give_the_result_of_the_trimmed_rows(method, capfd):
    def run(d):
        out = getattr(owner(method), method)(d, SECOND[method]())
        return snapshot(out)
    assert run(_longer_rows(data())) == run(data())
    assert capfd.readouterr().out == ""


def test_random_codebook_copies_longer_rows_whole():
    d = _longer_rows(data()[:4])
    _libc.srand(7)
    out = vqgauss.TLindeBuzoGray().RandomInitPoint(d, 4)
    # all four vectors, each drawn once, copied with every component
    assert sorted(map(repr, out.Mean)) == sorted(map(repr, d))
    assert out.Cls == 4 and out.Flag is True


def test_k_means_ignores_centres_and_components_beyond_the_model():
    d = data()
    plain = vqgauss.TLindeBuzoGray().K_MeanGeneral(d, start_model())
    padded = start_model(Mean=[[1.0, 2.0, 99.0], [21.0, 5.0, -99.0], [NAN, NAN]])
    out = vqgauss.TLindeBuzoGray().K_MeanGeneral(d, padded)
    assert snapshot(out) == snapshot(plain)


def test_likelihood_ignores_entries_beyond_the_model():
    d = data()
    plain = vqgauss.TGaussianMixture().Likelihood(d, complete_model())
    m = complete_model()
    m.lnGaussPrb = m.lnGaussPrb + [NAN]
    m.Mean = [row + [NAN] for row in m.Mean] + [[NAN]]
    m.Var = [row + [0.0] for row in m.Var] + [[]]
    m.lnVar = [row + [INF] for row in m.lnVar]
    assert vqgauss.TGaussianMixture().Likelihood(d, m) == plain


# ------------------------------------------------- records never built
#
# A record made by __new__ alone (directly, by a pickle that makes it with
# NEWOBJ, or by a subclass that skips __init__) once held uninitialised
# memory: repr, any method or a field read crashed.  Now every road to a new
# instance builds it, and the roads that would not are refused.

def _newobj(cls, state=b""):
    # protocol 2: GLOBAL cls, empty args, NEWOBJ, optional BUILD, STOP
    return pickle.loads(b"\x80\x02cvqgauss\n" + cls.encode() + b"\n)\x81" + state + b".")


# (None, {"Mean": [[1.0]]}) and {"Mean": [[1.0]]} as BUILD states
_SLOT_STATE = b"N}X\x04\x00\x00\x00Mean]]G?\xf0\x00\x00\x00\x00\x00\x00aas\x86b"
_DICT_STATE = b"}X\x04\x00\x00\x00Mean]]G?\xf0\x00\x00\x00\x00\x00\x00aasb"


class _SkipsInit(vqgauss.RModelStage):
    def __init__(self):
        pass


BUILT_ON_NEW = [
    ("RModelStage.__new__", lambda: vqgauss.RModelStage.__new__(vqgauss.RModelStage), None),
    ("RArg.__new__", lambda: vqgauss.RArg.__new__(vqgauss.RArg), None),
    ("__new__ with arguments", lambda: vqgauss.RModelStage.__new__(vqgauss.RModelStage, 1, x=2), None),
    ("pickle NEWOBJ", lambda: _newobj("RModelStage"), None),
    ("pickle NEWOBJ RArg", lambda: _newobj("RArg"), None),
    ("pickle NEWOBJ with a state", lambda: _newobj("RModelStage", _SLOT_STATE), [[1.0]]),
    ("pickle NEWOBJ RArg with a state", lambda: _newobj("RArg", _SLOT_STATE), TypeError),
    ("pickle NEWOBJ with a dict state", lambda: _newobj("RModelStage", _DICT_STATE), AttributeError),
    ("subclass skipping __init__", _SkipsInit, None),
]


@pytest.mark.parametrize("make, mean", [c[1:] for c in BUILT_ON_NEW], ids=[c[0] for c in BUILT_ON_NEW])
def test_records_made_by_new_alone_are_built(make, mean):
    if isinstance(mean, type):  # a state the record cannot take is refused
        with pytest.raises(mean):
            make()
        return
    r = make()
    cls = vqgauss.RModelStage if isinstance(r, vqgauss.RModelStage) else vqgauss.RArg
    blank = cls()
    if mean is not None:
        blank.Mean = mean
    assert repr(r) == repr(blank)
    for dup in (copy.copy(r), copy.deepcopy(r), pickle.loads(pickle.dumps(r))):
        assert repr(dup) == repr(blank)
    if cls is vqgauss.RModelStage:
        gm = vqgauss.TGaussianMixture()
        assert gm.Likelihood([[1.0]], r) == gm.Likelihood([[1.0]], blank)


@pytest.mark.parametrize("call", [
    lambda: vqgauss.RModelStage.__mro__[1].__new__(vqgauss.RModelStage),
    lambda: object.__new__(vqgauss.RArg),
    lambda: vqgauss.RModelStage.__new__(int),
    lambda: vqgauss.RModelStage.__new__(vqgauss.RArg),
    lambda: pickle.loads(b"ccopyreg\n_reconstructor\n(cvqgauss\nRModelStage\ncbuiltins\nobject\nNtR."),
], ids=["base __new__", "object.__new__", "__new__ of int", "__new__ of RArg", "copyreg reconstructor"])
def test_roads_to_an_unbuilt_record_are_refused(call):
    with pytest.raises(TypeError, match=r"not safe|must be vqgauss\.RModelStage"):
        call()


@pytest.mark.parametrize("cls", ["TLindeBuzoGray", "TGaussianMixture"])
def test_algorithm_objects_made_by_new_alone_work(cls):
    obj = getattr(vqgauss, cls).__new__(getattr(vqgauss, cls))
    if cls == "TGaussianMixture":
        m = complete_model()
        assert obj.Likelihood(data(), m) == vqgauss.TGaussianMixture().Likelihood(data(), m)
    else:
        assert obj.EvklDistance(2.5, -1.0, 1) == 3.5
