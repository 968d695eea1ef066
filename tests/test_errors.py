"""Bad input: every public method refuses what it cannot work on with an
exception that names the problem, before doing any work, without printing,
and without touching the caller's objects.  Next to each refusal stand the
limits that are still accepted, so a check that is too eager shows too."""

import ctypes
import faulthandler
import math
import re

import pytest

import vqgauss

INF, NAN = math.inf, math.nan
MODEL_FIELDS = ["Flag", "Cls", "indexCmp", "indexCls", "maxVar",
                "lnGaussPrb", "Mean", "Var", "lnVar"]
REFUSAL = "A reliability is not enough!\nYou need either more points or less clusters!\n"

_libc = ctypes.CDLL(None)


@pytest.fixture(autouse=True)
def watchdog():
    # Several of these inputs make the unguarded algorithms loop for ever
    # (RandomInitPoint with more clusters than vectors, the split loop without
    # a bound).  Native code holds the GIL, so only faulthandler's own thread
    # can end such a run, with a traceback naming the test.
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


BAD_DATA = [
    ("vector shorter than the first", _short, ALL, [r"vector 3", r"fewer|short"]),
    ("nan", _put(NAN), ALL, [r"vector 5", r"not finite", r"nan"]),
    ("inf", _put(INF), ALL, [r"vector 5", r"not finite", r"inf"]),
    ("-inf", _put(-INF, row=0, col=0), ALL, [r"vector 0", r"not finite", r"inf"]),
    ("empty first vector", _empty_first,
     [m for m in ALL if m != "Likelihood"], [r"first vector", r"empty"]),
]


@pytest.mark.parametrize("method, edit, patterns", [
    pytest.param(m, edit, pats, id=f"{m}-{name}")
    for name, edit, methods, pats in BAD_DATA for m in methods])
def test_bad_data_set_is_a_value_error(method, edit, patterns, capfd):
    assert_refused(capfd, method, (edit(data()), SECOND[method]()),
                   [r"data set"] + patterns)


@pytest.mark.parametrize("method", ["RandomInitPoint", "K_MeanGeneral", "EM_Alg"])
def test_empty_data_set_is_a_value_error(method, capfd):
    assert_refused(capfd, method, ([], SECOND[method]()), [r"data set", r"empty"])


def test_empty_data_set_is_refused_by_the_splitting_driver_with_its_warning(capfd):
    out = vqgauss.TLindeBuzoGray().LindeBuzoGray_N([], 2)
    assert capfd.readouterr().out == REFUSAL
    assert out.Flag is False
    assert (out.Cls, out.lnGaussPrb, out.Mean, out.Var, out.lnVar) == (0, [], [], [], [])


def test_refused_codebook_passes_through_training(capfd):
    # 11 vectors per cluster: the driver refuses and training returns that
    # record as it is rather than training on nothing.
    out = vqgauss.TGaussianMixture().EM_Alg(data()[:22], 2)
    assert capfd.readouterr().out == REFUSAL
    assert out.Flag is False
    assert (out.Cls, out.lnGaussPrb, out.Mean, out.Var, out.lnVar) == (0, [], [], [], [])


@pytest.mark.parametrize("m", [complete_model(), model()], ids=["complete", "Cls 0"])
def test_empty_data_set_scores_the_floor_of_the_log_domain(m, capfd):
    assert vqgauss.TGaussianMixture().Likelihood([], m) == -5e9
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("method, rows, n, patterns", [
    ("LindeBuzoGray_N", 30, 0, [r"NCls", r"\b1\b", r"\b0\b"]),
    ("LindeBuzoGray_N", 30, -1, [r"NCls", r"-1"]),
    ("LindeBuzoGray_N", 30, -2 ** 31, [r"NCls", str(-2 ** 31)]),
    ("RandomInitPoint", 30, 0, [r"NCls", r"\b0\b"]),
    ("RandomInitPoint", 30, -1, [r"NCls", r"-1"]),
    ("EM_Alg", 30, 0, [r"NCls", r"\b0\b"]),
    ("EM_Alg", 30, -7, [r"NCls", r"-7"]),
    # no fifth distinct vector to draw among four
    ("RandomInitPoint", 4, 5, [r"NCls", r"\b5\b", r"\b4\b"]),
    ("RandomInitPoint", 1, 2 ** 31 - 1, [r"NCls", str(2 ** 31 - 1), r"\b1\b"]),
])
def test_bad_cluster_count_is_a_value_error(method, rows, n, patterns, capfd):
    assert_refused(capfd, method, (data()[:rows], n), patterns)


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


def _with_row(field, k, row):
    m = complete_model()
    rows = getattr(m, field)
    rows[k] = row
    setattr(m, field, rows)
    return m


@pytest.mark.parametrize("m, patterns", [
    (complete_model(Cls=-1), [r"Cls", r"-1"]),
    (complete_model(lnGaussPrb=[0.0]), [r"lnGaussPrb", r"\b2\b"]),
    (complete_model(Mean=[[3.0, 5.0]]), [r"\bMean\b", r"\b2\b"]),
    (complete_model(Var=[[2.0, 3.0]]), [r"\bVar\b", r"\b2\b"]),
    (complete_model(lnVar=[[0.0, 0.0]]), [r"\blnVar\b", r"\b2\b"]),
    (complete_model(Cls=3), [r"lnGaussPrb|Mean|Var", r"\b3\b"]),
    (_with_row("Mean", 1, [23.0]), [r"\bMean\b", r"(row|centre) 1"]),
    (_with_row("Var", 0, [2.0]), [r"\bVar\b", r"row 0"]),
    (_with_row("lnVar", 1, []), [r"\blnVar\b", r"row 1"]),
], ids=["Cls -1", "1 weight", "1 mean", "1 deviation row", "1 log-deviation row",
        "Cls 3", "short mean", "short deviations", "empty log-deviations"])
def test_bad_mixture_to_score_is_a_value_error(m, patterns, capfd):
    assert_refused(capfd, "Likelihood", (data(), m), [r"model"] + patterns)


@pytest.mark.parametrize("size", [2, 3, 2 ** 31 - 1])
def test_evkl_distance_of_more_than_one_component_is_a_value_error(size, capfd):
    assert_refused(capfd, "EvklDistance", (2.5, -1.0, size), [r"size", r"\b1\b"])


@pytest.mark.parametrize("size, expected", [(1, 3.5), (0, 0.0), (-1, 0.0), (-2 ** 31, 0.0)])
def test_evkl_distance_of_at_most_one_component(size, expected):
    assert vqgauss.TLindeBuzoGray().EvklDistance(2.5, -1.0, size) == expected


@pytest.mark.parametrize("n", [1, 2])
@pytest.mark.parametrize("rows", [
    [[1.0, 2.0]] * 30,
    [[float(i), 5.0] for i in range(30)],
    [[7.0, float(i)] for i in range(30)],
], ids=["constant", "second dimension constant", "first dimension constant"])
def test_training_on_data_without_spread_is_a_value_error(rows, n, capfd):
    assert_refused(capfd, "EM_Alg", (rows, n), [r"no spread"])


@pytest.mark.parametrize("method, args", [
    ("RandomInitPoint", (data(), 2.0)),
    ("LindeBuzoGray_N", ("ab", 1)),
    ("LindeBuzoGray_N", (data(), 2 ** 31)),
    ("K_MeanGeneral", (data(), vqgauss.RArg())),
    ("K_MeanGeneral", ([[1.0, "x"]], start_model())),
    ("EM_Alg", ([1.0, 2.0], 1)),
    ("EM_Alg", (data(),)),
    ("Likelihood", (data(), complete_model(), 0)),
    ("EvklDistance", ("2.5", -1.0, 1)),
    ("EvklDistance", ([2.5], [-1.0], 1)),
])
def test_wrong_argument_types_are_type_errors(method, args, capfd):
    msg = assert_refused(capfd, method, args, [], exc_type=TypeError)
    assert msg.startswith(f"{method}(): incompatible function arguments")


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


def test_likelihood_of_dimension_zero_sums_the_weights():
    # Every vector scores the log of the summed weights, ln 1 = 0, so three
    # vectors give ln 3 (the log-addition works in single precision).
    score = vqgauss.TGaussianMixture().Likelihood([[], [7.0], [1.0, 2.0]], complete_model())
    assert score == pytest.approx(math.log(3.0), abs=1e-6)


def test_likelihood_of_an_empty_model_is_near_the_floor():
    # each vector scores -5e9; with the starting term that is -5e9 + ln 31,
    # within a single-precision step at that magnitude
    score = vqgauss.TGaussianMixture().Likelihood(data(), model())
    assert score == pytest.approx(-5e9 + math.log(31.0), abs=512)
