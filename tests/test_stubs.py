"""The type stubs against the modules they describe: vqgauss's (the stub-only
package vqgauss-stubs) by mypy's stubtest, the generated signatures, the
values the attributes really hold, and what mypy then says about user code;
vqgauss_tools._native's by stubtest.  The mypy runs skip where mypy is not
installed (it comes with the test group)."""

import ast
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import vqgauss

ROOT = Path(__file__).resolve().parents[1]
# The stubs that ship with the imported build lie beside it (a wheel installs
# them there, and the build tree links them there).
STUBS = Path(vqgauss.__file__).parent / "vqgauss-stubs" / "__init__.pyi"


def _mypy(args, cwd):
    """Runs a mypy tool on the imported build and its stubs; (exit code, output).

    An installed build lies in site-packages, where mypy finds the stub
    package by itself (and refuses site-packages on its search path); a build
    tree elsewhere is put on the paths."""
    env = dict(os.environ)
    where = Path(vqgauss.__file__).parent
    if where.name != "site-packages":
        env.update(MYPYPATH=str(STUBS.parent.parent),
                   PYTHONPATH=os.pathsep.join([str(where), os.environ.get("PYTHONPATH", "")]))
    proc = subprocess.run([sys.executable, "-m", *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=300)
    return proc.returncode, proc.stdout + proc.stderr


def test_stubs_ship_beside_the_module_as_a_stub_only_package():
    assert STUBS.is_file()
    # a py.typed inside a stubs package would mark it partial
    assert not (STUBS.parent / "py.typed").exists()


def test_stubtest_finds_the_stubs_consistent_with_the_module(tmp_path):
    pytest.importorskip("mypy.stubtest")
    code, out = _mypy(["mypy.stubtest", "vqgauss", "--mypy-config-file", os.devnull,
                       "--allowlist", str(ROOT / "stubs" / "stubtest-allowlist.txt")], tmp_path)
    assert code == 0, out


def _stub_classes():
    tree = ast.parse(STUBS.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def _is_property(fn):
    return any(ast.unparse(d) == "property" or ast.unparse(d).endswith(".setter")
               for d in fn.decorator_list)


# How a type of the generated signatures is spelled in the stubs: arguments
# take what the module converts, results are what it returns.
_ARGUMENT = {"float": "SupportsFloat", "int": "SupportsIndex", "list[list[float]]": "_DataSet",
             "vqgauss.RModelStage": "RModelStage", "dict": "dict[Any, Any]"}
_RESULT = {"None": "None", "float": "float", "str": "str", "vqgauss.RModelStage": "RModelStage",
           "vqgauss.RArg": "RArg", "tuple": "tuple[type[{cls}], tuple[()], _PickleState]",
           "object": "NoReturn"}


def _runtime_signature(cls, name):
    first = getattr(getattr(vqgauss, cls), name).__doc__.split("\n")[0]
    m = re.fullmatch(rf"{name}\((.*)\) -> (.*)", first)
    params = [p.split(": ", 1) for p in m.group(1).split(", ")]
    return params[1:], m.group(2)  # self left out


@pytest.mark.parametrize("cls", ["RArg", "RModelStage", "TLindeBuzoGray", "TGaussianMixture"])
def test_stub_signatures_are_the_generated_ones(cls):
    stub = _stub_classes()[cls]
    methods = [f for f in stub.body if isinstance(f, ast.FunctionDef) and not _is_property(f)]
    assert methods
    for fn in methods:
        params, result = _runtime_signature(cls, fn.name)
        # positional only, named as the module names them
        self, *rest = fn.args.posonlyargs + fn.args.args
        assert self.arg == "self" and all(a in fn.args.posonlyargs for a in rest), fn.name
        assert not fn.args.kwonlyargs and fn.args.vararg is None and fn.args.kwarg is None
        stub_params = [(a.arg, ast.unparse(a.annotation)) for a in rest]
        assert stub_params == [(n, _ARGUMENT[t]) for n, t in params], fn.name
        assert ast.unparse(fn.returns) == _RESULT[result].format(cls=cls), fn.name


def _holds(value, annotation):
    """Whether a value read from the module is of the stub's result type."""
    if annotation in ("int", "float", "bool"):
        return type(value).__name__ == annotation
    inner = re.fullmatch(r"list\[(.*)\]", annotation).group(1)
    return type(value) is list and all(_holds(v, inner) for v in value)


@pytest.mark.parametrize("make", [vqgauss.RArg,
                                  lambda: vqgauss.TGaussianMixture().EM_Alg(
                                      [[float(i % 7), float(i % 5)] for i in range(40)], 2)])
def test_attribute_types_are_what_reading_gives(make):
    record = make()
    stub = _stub_classes()[type(record).__name__]
    getters = {f.name: ast.unparse(f.returns) for f in stub.body
               if isinstance(f, ast.FunctionDef) and any(ast.unparse(d) == "property"
                                                         for d in f.decorator_list)}
    assert list(getters) == [k for k, v in vars(type(record)).items() if isinstance(v, property)]
    for name, annotation in getters.items():
        assert _holds(getattr(record, name), annotation), name


# User code as mypy sees it through the stubs: every line above the marker
# must pass, every line below it must be an error, one each.
_USER_CODE = textwrap.dedent("""
    import copy

    import numpy as np
    import vqgauss

    X = np.zeros((30, 2))
    gm = vqgauss.TGaussianMixture()
    model = gm.EM_Alg(X, 2)
    model = gm.EM_Alg(((1, 2), (3, 4)), np.int32(1))
    model = vqgauss.TLindeBuzoGray().K_MeanGeneral(X.tolist(), model)
    score: float = gm.Likelihood(memoryview(X), model)
    model.Mean = ((1, 2),)
    model.Var = X
    model.Flag = None
    model.maxVar = np.float32(0.5)
    rows: list[list[float]] = model.Mean
    again: vqgauss.RModelStage = copy.deepcopy(model)
    # errors below
    model.Cls = "3"
    model.Cls = 2.0
    gm.Likelihood(X, None)
    gm.EM_Alg(X, 2.0)
    gm.EM_Alg(X, arg1=2)
    model.lnGaussPrb = ["a"]
    bad: list[float] = model.Mean
    model.cls = 2
""")


def test_mypy_accepts_what_the_module_accepts_and_refuses_the_rest(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "user.py").write_text(_USER_CODE)
    code, out = _mypy(["mypy", "--cache-dir", str(tmp_path / "cache"), "--config-file", os.devnull,
                       "user.py"], tmp_path)
    lines = _USER_CODE.split("\n")
    marker = lines.index("# errors below") + 1  # 1-based line of the marker
    flagged = sorted({int(n) for n in re.findall(r"^user\.py:(\d+): error", out, re.M)})
    assert flagged == list(range(marker + 1, len(lines))), out


def test_native_stubs_match_the_module(tmp_path):
    # mypy's stubtest on the typed native half, against vqgauss's own stubs
    # (shipped beside the module) for the record types.
    pytest.importorskip("mypy.stubtest")
    shutil.copy(STUBS, tmp_path / "vqgauss.pyi")
    (tmp_path / "mypy.ini").write_text("[mypy]\nignore_missing_imports = True\n")
    env = dict(os.environ, MYPYPATH=str(tmp_path))
    proc = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "vqgauss_tools._native",
         "--mypy-config-file", str(tmp_path / "mypy.ini")],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
