"""The Python surface of vqgauss: import, record classes, argument conversions,
generated signatures and the value semantics of arguments and results."""

import copy
import ctypes
import gc
import glob
import json
import os
import pickle
import pprint
import shutil
import subprocess

import numpy as np
import pytest

import vqgauss

CLASSES = ["RArg", "RModelStage", "TLindeBuzoGray", "TGaussianMixture"]
RARG_FIELDS = ["indexCmp", "indexCls", "maxVar", "Mean", "Var"]
MODEL_FIELDS = ["Flag", "Cls", "indexCmp", "indexCls", "maxVar",
                "lnGaussPrb", "Mean", "Var", "lnVar"]

# Two loose groups of integer-valued 2-D points: 15 vectors per cluster is
# enough for the splitting driver to build two clusters, and integer values
# make a tuple-of-ints copy of the set equal to it.
INT_DATA = [[i % 7 + (20 if i >= 15 else 0), (3 * i) % 11] for i in range(30)]
DATA = [[float(x) for x in row] for row in INT_DATA]

_libc = ctypes.CDLL(None)


def snapshot(m):
    """Every field of a model, as text so that NaN compares equal to NaN."""
    return repr({f: getattr(m, f) for f in MODEL_FIELDS})


def start_model():
    m = vqgauss.RModelStage()
    m.Cls = 2
    m.Mean = [[1.0, 2.0], [21.0, 5.0]]
    return m


def complete_model():
    """A two-component mixture that the density code can score."""
    m = vqgauss.RModelStage()
    m.Flag = True
    m.Cls = 2
    m.lnGaussPrb = [-0.5108256237659907, -0.916290731874155]  # ln .6, ln .4
    m.Mean = [[3.0, 5.0], [23.0, 5.0]]
    m.Var = [[2.0, 3.0], [1.5, 3.5]]
    m.lnVar = [[0.6931471805599453, 1.0986122886681098],
               [0.4054651081081644, 1.252762968495368]]
    return m


# ---------------------------------------------------------------- import

def test_module_holds_exactly_the_four_classes_in_registration_order():
    public = [k for k in vars(vqgauss) if not k.startswith("_")]
    assert public == CLASSES
    assert sorted(k for k in dir(vqgauss) if not k.startswith("_")) == sorted(CLASSES)
    for name in CLASSES:
        cls = getattr(vqgauss, name)
        assert isinstance(cls, type)
        assert cls.__module__ == "vqgauss"


def _other_interpreter(minor):
    try:
        root = subprocess.run(["pyenv", "root"], capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    found = sorted(glob.glob(os.path.join(root, "versions", f"3.{minor}.*",
                                          "bin", f"python3.{minor}")))
    return found[-1] if found else None


# Runs in the foreign interpreter; reports what the import did as JSON.
_IMPORT_PROBE = r"""
import json, os, sys
sys.path.insert(0, sys.argv[1])
if sys.version_info >= (3, 13):
    # 3.13 dropped symbols the 3.12 build references: bind lazily so the
    # loader reaches the module's own version check.
    sys.setdlopenflags(os.RTLD_LAZY)
try:
    import vqgauss
except ImportError as e:
    print(json.dumps({"kind": "ImportError", "msg": str(e), "version": sys.version}))
else:
    print(json.dumps({"kind": "imported", "version": sys.version}))
"""


@pytest.mark.parametrize("minor", [11, 13])
def test_import_is_refused_by_another_interpreter(minor, tmp_path):
    python = _other_interpreter(minor)
    if python is None:
        pytest.skip(f"no CPython 3.{minor} under pyenv")
    shutil.copy(vqgauss.__file__, tmp_path / "vqgauss.so")
    # the shared core that the module links, in the package folder beside it
    # as in a wheel
    (tmp_path / "vqgauss_tools").mkdir()
    for lib in glob.glob(os.path.join(os.path.dirname(vqgauss.__file__), "vqgauss_tools", "libvqgauss_core*")):
        shutil.copy(lib, tmp_path / "vqgauss_tools")
    proc = subprocess.run([python, "-I", "-c", _IMPORT_PROBE, str(tmp_path)],
                          capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout)
    assert report["kind"] == "ImportError"
    assert report["version"].startswith(f"3.{minor}.")
    assert "3.12" in report["msg"]


# ---------------------------------------------------------------- records

def test_records_start_value_initialised():
    a = vqgauss.RArg()
    assert repr({f: getattr(a, f) for f in RARG_FIELDS}) == repr(
        {"indexCmp": 0, "indexCls": 0, "maxVar": 0.0, "Mean": [], "Var": []})
    m = vqgauss.RModelStage()
    assert snapshot(m) == repr(
        {"Flag": False, "Cls": 0, "indexCmp": 0, "indexCls": 0, "maxVar": 0.0,
         "lnGaussPrb": [], "Mean": [], "Var": [], "lnVar": []})


@pytest.mark.parametrize("cls, fields", [("RArg", RARG_FIELDS), ("RModelStage", MODEL_FIELDS)])
def test_record_attributes_are_properties_in_field_order(cls, fields):
    members = vars(getattr(vqgauss, cls))
    assert [k for k, v in members.items() if isinstance(v, property)] == fields


# Values set before each assignment, so a refused assignment can be seen to
# leave the field as it was.
_PRIOR = {
    ("RModelStage", "Flag"): True, ("RModelStage", "Cls"): 7,
    ("RModelStage", "maxVar"): 1.5, ("RModelStage", "lnGaussPrb"): [9.0],
    ("RModelStage", "Mean"): [[9.0, 8.0]], ("RModelStage", "lnVar"): [[9.0]],
    ("RArg", "indexCmp"): 7, ("RArg", "maxVar"): 1.5, ("RArg", "Var"): [9.0],
}


@pytest.mark.parametrize("cls, attr, value, expected", [
    # int fields: signed 32 bits, never from a float
    ("RModelStage", "Cls", 2.0, TypeError),
    ("RModelStage", "Cls", 2 ** 31, TypeError),
    ("RModelStage", "Cls", -2 ** 31 - 1, TypeError),
    ("RModelStage", "Cls", "3", TypeError),
    ("RModelStage", "Cls", -1, -1),
    ("RModelStage", "Cls", 2 ** 31 - 1, 2 ** 31 - 1),
    ("RModelStage", "Cls", True, 1),
    ("RArg", "indexCmp", np.float64(2.0), TypeError),
    ("RArg", "indexCmp", np.int32(-4), -4),
    # double fields: anything that converts to a float
    ("RModelStage", "maxVar", 3, 3.0),
    ("RArg", "maxVar", np.float32(0.5), 0.5),
    ("RModelStage", "maxVar", "3", TypeError),
    ("RModelStage", "maxVar", None, TypeError),
    # bool: None and numeric truth values convert
    ("RModelStage", "Flag", None, False),
    ("RModelStage", "Flag", 0.0, False),
    ("RModelStage", "Flag", "yes", TypeError),
    # vectors: any sequence except str/bytes, no length imposed
    ("RModelStage", "Mean", "ab", TypeError),
    ("RModelStage", "Mean", [b"ab"], TypeError),
    ("RModelStage", "Mean", [[1.0], "ab"], TypeError),
    ("RModelStage", "Mean", ((1, 2),), [[1.0, 2.0]]),
    ("RModelStage", "Mean", [[1.0, 2.0], [3.0]], [[1.0, 2.0], [3.0]]),
    ("RModelStage", "Mean", [], []),
    ("RModelStage", "Mean", [1.0, 2.0], TypeError),
    ("RModelStage", "lnVar", [[]], [[]]),
    ("RModelStage", "lnGaussPrb", (1, 2.5), [1.0, 2.5]),
    ("RModelStage", "lnGaussPrb", [1.0, None], TypeError),
    ("RArg", "Var", range(3), [0.0, 1.0, 2.0]),
    ("RArg", "Var", [[1.0]], TypeError),
])
def test_attribute_conversions(cls, attr, value, expected):
    obj = getattr(vqgauss, cls)()
    setattr(obj, attr, _PRIOR.get((cls, attr), getattr(obj, attr)))
    before = repr(getattr(obj, attr))
    if expected is TypeError:
        with pytest.raises(TypeError):
            setattr(obj, attr, value)
        assert repr(getattr(obj, attr)) == before
    else:
        setattr(obj, attr, value)
        # repr tells 3 from 3.0 and 1 from True
        assert repr(getattr(obj, attr)) == repr(expected)


def test_assignment_checks_nothing_across_fields():
    m = vqgauss.RModelStage()
    m.Mean = [[1.0, 2.0], [3.0]]
    m.Var = [[0.0]]
    m.lnVar = [[5.0], [6.0], [7.0]]
    assert (m.Cls, m.Mean, m.Var, m.lnVar) == (0, [[1.0, 2.0], [3.0]], [[0.0]],
                                                [[5.0], [6.0], [7.0]])


def test_read_lists_are_copies():
    m = vqgauss.RModelStage()
    m.Mean = [[1.0, 2.0]]
    m.lnGaussPrb = [0.5]
    rows = m.Mean
    rows.append([3.0])
    rows[0][0] = 9.0
    weights = m.lnGaussPrb
    weights[0] = 9.0
    assert m.Mean == [[1.0, 2.0]]
    assert m.lnGaussPrb == [0.5]
    assert m.Mean is not m.Mean

    a = vqgauss.RArg()
    a.Mean = [1.0]
    a.Mean.append(2.0)
    assert a.Mean == [1.0]


@pytest.mark.parametrize("cls", CLASSES)
def test_no_other_attribute_can_be_set(cls):
    obj = getattr(vqgauss, cls)()
    with pytest.raises(AttributeError):
        obj.cls = 2  # a likely misspelling of Cls
    assert not hasattr(obj, "cls")


# ---------------------------------------------------------------- signatures

LBG = "self: vqgauss.TLindeBuzoGray"
GM = "self: vqgauss.TGaussianMixture"
SIGNATURES = [
    ("RArg", "__init__", "__init__(self: vqgauss.RArg) -> None"),
    ("RModelStage", "__init__", "__init__(self: vqgauss.RModelStage) -> None"),
    ("TLindeBuzoGray", "__init__", f"__init__({LBG}) -> None"),
    ("TLindeBuzoGray", "EvklDistance",
     f"EvklDistance({LBG}, arg0: float, arg1: float, arg2: int) -> float"),
    ("TLindeBuzoGray", "RandomInitPoint",
     f"RandomInitPoint({LBG}, arg0: list[list[float]], arg1: int) -> vqgauss.RModelStage"),
    ("TLindeBuzoGray", "LindeBuzoGray_N",
     f"LindeBuzoGray_N({LBG}, arg0: list[list[float]], arg1: int) -> vqgauss.RModelStage"),
    ("TLindeBuzoGray", "K_MeanGeneral",
     f"K_MeanGeneral({LBG}, arg0: list[list[float]], arg1: vqgauss.RModelStage)"
     " -> vqgauss.RModelStage"),
    ("TGaussianMixture", "__init__", f"__init__({GM}) -> None"),
    ("TGaussianMixture", "EM_Alg",
     f"EM_Alg({GM}, arg0: list[list[float]], arg1: int) -> vqgauss.RModelStage"),
    ("TGaussianMixture", "Likelihood",
     f"Likelihood({GM}, arg0: list[list[float]], arg1: vqgauss.RModelStage) -> float"),
]


@pytest.mark.parametrize("cls, method, signature", SIGNATURES)
def test_doc_is_the_generated_signature_then_a_docstring(cls, method, signature):
    first, blank, *rest = getattr(getattr(vqgauss, cls), method).__doc__.split("\n")
    assert first == signature
    assert blank == "" and rest and rest[0].strip()


@pytest.mark.parametrize("cls", CLASSES)
def test_every_method_and_attribute_has_a_docstring(cls):
    # _pybind11_conduit_v1_ is pybind11's hook for other extension modules
    members = {k: v for k, v in vars(getattr(vqgauss, cls)).items()
               if (callable(v) or isinstance(v, property)) and k != "_pybind11_conduit_v1_"}
    assert "__init__" in members and "__reduce__" in members
    for name, member in members.items():
        if isinstance(member, property):
            assert member.__doc__.strip(), name
        else:
            assert member.__doc__.partition("\n\n")[2].strip(), name


@pytest.mark.parametrize("cls, methods", [
    ("TLindeBuzoGray", ["EvklDistance", "RandomInitPoint", "LindeBuzoGray_N", "K_MeanGeneral"]),
    ("TGaussianMixture", ["EM_Alg", "Likelihood"]),
])
def test_algorithm_classes_expose_only_their_methods_in_order(cls, methods):
    assert [k for k in vars(getattr(vqgauss, cls)) if not k.startswith("_")] == methods


@pytest.mark.parametrize("cls, method, args, kwargs", [
    ("TLindeBuzoGray", "EvklDistance", (2.5, -1.0), {"size": 1}),
    ("TLindeBuzoGray", "EvklDistance", (2.5, -1.0), {"arg2": 1}),
    ("TLindeBuzoGray", "LindeBuzoGray_N", (), {"SeqCoff": DATA, "NCls": 2}),
    ("TLindeBuzoGray", "K_MeanGeneral", (DATA,), {"InitMdl": start_model()}),
    ("TGaussianMixture", "EM_Alg", (DATA,), {"arg1": 2}),
    ("TGaussianMixture", "Likelihood", (DATA,), {"rms": complete_model()}),
])
def test_keywords_are_type_errors(cls, method, args, kwargs, capfd):
    obj = getattr(vqgauss, cls)()
    with pytest.raises(TypeError) as exc:
        getattr(obj, method)(*args, **kwargs)
    # Named short, never pybind11's message, which prints every argument.
    assert str(exc.value).startswith(f"{cls}.{method}() takes its arguments by position, (")
    assert f"not by keyword (got {next(iter(kwargs))}=)" in str(exc.value)
    assert capfd.readouterr().out == ""


def test_sequence_errors_propagate_unchanged():
    class Boom(Exception):
        pass

    class Exploding:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            raise Boom(i)

    m = vqgauss.RModelStage()
    with pytest.raises(Boom):
        m.lnGaussPrb = Exploding()
    with pytest.raises(Boom):
        vqgauss.TLindeBuzoGray().LindeBuzoGray_N([[1.0], Exploding()], 1)
    assert m.lnGaussPrb == []


# ---------------------------------------------------------------- value semantics

def _edited(m):
    """A model with values in the fields that no operation reads, so that a
    write-back of any field would show."""
    m.Flag = False
    m.indexCmp, m.indexCls, m.maxVar = 5, -3, 42.0
    return m


@pytest.mark.parametrize("method, make", [
    ("K_MeanGeneral", start_model),
    ("K_MeanGeneral", complete_model),
    ("Likelihood", complete_model),
])
def test_model_argument_is_left_unchanged(method, make):
    m = _edited(make())
    data = [list(row) for row in DATA]
    before = snapshot(m)
    owner = vqgauss.TLindeBuzoGray() if method == "K_MeanGeneral" else vqgauss.TGaussianMixture()
    out = getattr(owner, method)(data, m)
    assert snapshot(m) == before
    assert out is not m
    assert data == DATA


def _model_producers():
    return {
        "RandomInitPoint": lambda d: vqgauss.TLindeBuzoGray().RandomInitPoint(d, 2),
        "LindeBuzoGray_N": lambda d: vqgauss.TLindeBuzoGray().LindeBuzoGray_N(d, 2),
        "K_MeanGeneral": lambda d: vqgauss.TLindeBuzoGray().K_MeanGeneral(d, start_model()),
        "EM_Alg": lambda d: vqgauss.TGaussianMixture().EM_Alg(d, 2),
    }


@pytest.mark.parametrize("method", list(_model_producers()))
def test_results_are_distinct_objects(method):
    produce = _model_producers()[method]
    first, second = produce(DATA), produce(DATA)
    assert first is not second
    keep = snapshot(second)
    first.Cls = 99
    first.Mean = [[0.0]]
    first.lnGaussPrb = []
    assert snapshot(second) == keep


def test_results_outlive_their_producer():
    lbg = vqgauss.TLindeBuzoGray()
    codebook = lbg.LindeBuzoGray_N(DATA, 2)
    gm = vqgauss.TGaussianMixture()
    mixture = gm.EM_Alg(DATA, 2)
    kept = snapshot(codebook), snapshot(mixture)
    score = gm.Likelihood(DATA, mixture)
    refined = lbg.K_MeanGeneral(DATA, codebook)
    del lbg, gm
    gc.collect()
    assert (snapshot(codebook), snapshot(mixture)) == kept
    assert codebook.Flag and mixture.Flag
    assert vqgauss.TGaussianMixture().Likelihood(DATA, mixture) == score
    assert snapshot(vqgauss.TLindeBuzoGray().K_MeanGeneral(DATA, codebook)) == snapshot(refined)


def _run(method, data):
    """One call of a public method on a data set, as comparable text."""
    if method == "Likelihood":
        return repr(vqgauss.TGaussianMixture().Likelihood(data, complete_model()))
    if method == "RandomInitPoint":
        _libc.srand(20240611)  # same draws for every form of the data set
    return snapshot(_model_producers()[method](data))


DATA_FORMS = {
    "tuple of int tuples": lambda: tuple(tuple(row) for row in INT_DATA),
    "numpy float64": lambda: np.array(DATA, dtype=np.float64),
    "numpy int64": lambda: np.array(INT_DATA, dtype=np.int64),
    "list of numpy rows": lambda: list(np.array(DATA)),
    # Arrays in other layouts and types, and lists holding other numbers,
    # must convert to the same doubles as the plain list of floats.
    "numpy Fortran order": lambda: np.asfortranarray(np.array(DATA)),
    "numpy strided view": lambda: np.repeat(np.array(DATA), 2, axis=1)[::1, ::2],
    "numpy reversed rows": lambda: np.array(DATA[::-1])[::-1],
    "numpy float32": lambda: np.array(DATA, dtype=np.float32),
    "numpy big-endian": lambda: np.array(DATA, dtype=">f8"),
    "2-D memoryview": lambda: memoryview(np.array(DATA)),
    "lists of mixed numbers": lambda: [[int(a), np.float64(b)] for a, b in DATA],
    "float subclass items": lambda: [[FloatSub(x) for x in row] for row in DATA],
    "list subclass rows": lambda: ListSub(ListSub(row) for row in DATA),
}


class FloatSub(float):
    pass


class ListSub(list):
    pass


@pytest.mark.parametrize("form", list(DATA_FORMS))
@pytest.mark.parametrize("method", ["RandomInitPoint", "LindeBuzoGray_N", "K_MeanGeneral",
                                    "EM_Alg", "Likelihood"])
def test_any_numeric_sequence_is_a_data_set(method, form):
    data = DATA_FORMS[form]()
    assert _run(method, data) == _run(method, DATA)
    if isinstance(data, np.ndarray):
        assert _run(method, data.tolist()) == _run(method, DATA)


def test_data_set_changed_by_its_own_numbers_is_read_safely():
    # __float__ of an odd element empties the rows while they are being read:
    # the conversion must notice the shorter lists, not read past them.
    data = [[1.0, 2.0] for _ in range(30)]

    class Shrinker:
        def __float__(self):
            for row in data:
                row.clear()
            return 3.0

    data[0].append(Shrinker())
    with pytest.raises(ValueError, match="vector 1 has 0 components"):
        vqgauss.TLindeBuzoGray().K_MeanGeneral(data, complete_model())


def test_numpy_array_is_not_written_back():
    arr = np.array(DATA)
    arr.flags.writeable = False  # a write through the buffer would fail loudly
    vqgauss.TGaussianMixture().EM_Alg(arr, 2)
    assert arr.tolist() == DATA


# ---------------------------------------------------------------- copying and printing

def _odd_model():
    """A model whose fields hold what a lossy copy would change: NaN, signed
    zeros, infinities, subnormals, extreme ints, ragged and empty rows."""
    m = complete_model()
    m.Flag, m.Cls, m.indexCmp, m.indexCls = True, 2 ** 31 - 1, -2 ** 31, -1
    m.maxVar = 5e-324
    m.lnGaussPrb = [float("nan"), -0.0, float("-inf")]
    m.Mean = [[0.1, 1e308], [], [-0.0]]
    return m


def _odd_arg():
    a = vqgauss.RArg()
    a.indexCmp, a.indexCls, a.maxVar = 3, -1, float("inf")
    a.Mean, a.Var = [2.0 ** -1074, -0.0], [float("nan")]
    return a


def _bits(obj):
    """Every field of a record with each float as its IEEE bit pattern."""
    def walk(v):
        if isinstance(v, float):
            return np.float64(v).view(np.uint64).item()
        if isinstance(v, list):
            return [walk(x) for x in v]
        return (type(v).__name__, v)
    fields = MODEL_FIELDS if isinstance(obj, vqgauss.RModelStage) else RARG_FIELDS
    return [walk(getattr(obj, f)) for f in fields]


_COPIES = {
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    **{f"pickle protocol {p}": (lambda p: lambda o: pickle.loads(pickle.dumps(o, protocol=p)))(p)
       for p in range(pickle.HIGHEST_PROTOCOL + 1)},
}


@pytest.mark.parametrize("how", list(_COPIES))
@pytest.mark.parametrize("make", [_odd_model, _odd_arg, vqgauss.RModelStage, vqgauss.RArg])
def test_records_copy_and_pickle_every_field_exactly(make, how):
    src = make()
    before = _bits(src)
    dup = _COPIES[how](src)
    assert type(dup) is type(src) and dup is not src
    assert _bits(dup) == before
    assert _bits(src) == before
    # the copy shares nothing with its source
    dup.Mean = [[7.0]] if isinstance(src, vqgauss.RModelStage) else [7.0]
    assert _bits(src) == before


def test_copied_model_scores_like_its_source():
    m = vqgauss.TGaussianMixture().EM_Alg(DATA, 2)
    gm = vqgauss.TGaussianMixture()
    for dup in (copy.deepcopy(m), pickle.loads(pickle.dumps(m))):
        assert gm.Likelihood(DATA, dup) == gm.Likelihood(DATA, m)


def _likelihood_in_child(model):
    return vqgauss.TGaussianMixture().Likelihood(DATA, model), model


def test_models_cross_process_boundaries():
    import multiprocessing
    m = vqgauss.TGaussianMixture().EM_Alg(DATA, 2)
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        score, back = pool.apply(_likelihood_in_child, (m,))
    assert score == vqgauss.TGaussianMixture().Likelihood(DATA, m)
    assert _bits(back) == _bits(m)


def test_malformed_pickle_state_is_refused_by_the_attributes():
    class Forged:
        def __reduce__(self):
            return vqgauss.RModelStage, (), (None, {"Cls": 2.5})

    with pytest.raises(TypeError):
        pickle.loads(pickle.dumps(Forged()))


@pytest.mark.parametrize("cls", ["TLindeBuzoGray", "TGaussianMixture"])
@pytest.mark.parametrize("how", list(_COPIES))
def test_algorithm_objects_cannot_be_copied_or_pickled(cls, how):
    # The mixture owns its quantiser, which makes copying it unsound; neither
    # holds state worth copying.  Protocols 0 and 1 once aborted the process.
    with pytest.raises(TypeError, match=f"cannot pickle '{cls}' object"):
        _COPIES[how](getattr(vqgauss, cls)())


@pytest.mark.parametrize("make, text", [
    (vqgauss.RArg, "RArg(indexCmp=0, indexCls=0, maxVar=0.0, Mean=[], Var=[])"),
    (vqgauss.RModelStage,
     "RModelStage(Flag=False, Cls=0, indexCmp=0, indexCls=0, maxVar=0.0,\n"
     "    lnGaussPrb=[], Mean=[], Var=[], lnVar=[])"),
    (_odd_arg, "RArg(indexCmp=3, indexCls=-1, maxVar=inf, Mean=[5e-324, -0.0], Var=[nan])"),
    (complete_model,
     "RModelStage(Flag=True, Cls=2, indexCmp=0, indexCls=0, maxVar=0.0,\n"
     "    lnGaussPrb=[-0.5108256237659907, -0.916290731874155],\n"
     "    Mean=[[3.0, 5.0], [23.0, 5.0]], Var=[[2.0, 3.0], [1.5, 3.5]],\n"
     "    lnVar=[[0.6931471805599453, 1.0986122886681098], [0.4054651081081644, 1.252762968495368]])"),
])
def test_repr_names_every_field_with_exact_numbers(make, text):
    assert repr(make()) == text
    # pprint finds a type's printer by hashing its __repr__ (so do
    # scikit-learn's repr of an estimator holding a record, and IPython),
    # and keeps to the repr where it has no printer of its own.
    assert pprint.pformat(make(), width=10) == text
    assert pprint.pformat([make()], width=10) == f"[{text}]"


def test_repr_shortens_long_lists_to_their_ends():
    m = vqgauss.RModelStage()
    m.lnGaussPrb = [float(i) for i in range(7)]
    m.Mean = [[float(i)] * 6 for i in range(8)]
    text = repr(m)
    assert "lnGaussPrb=[0.0, 1.0, 2.0, ..., 4.0, 5.0, 6.0]" in text
    assert "Mean=[[0.0, 0.0, 0.0, 0.0, 0.0, 0.0], [1.0, 1.0, 1.0, 1.0, 1.0, 1.0], " \
        "[2.0, 2.0, 2.0, 2.0, 2.0, 2.0], ..., [5.0, 5.0, 5.0, 5.0, 5.0, 5.0], " \
        "[6.0, 6.0, 6.0, 6.0, 6.0, 6.0], [7.0, 7.0, 7.0, 7.0, 7.0, 7.0]]," in text
