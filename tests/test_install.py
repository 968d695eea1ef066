"""vqgauss as pip installs it, without extras: the wheel's contents, and what
a fresh virtual environment holding only the wheel and NumPy can do.

The wheel is the one scripts/test has just built and installed (named by
VQGAUSS_WHEEL); without it, as when the tests run against a build tree,
the wheel's tests are skipped and the same probe runs with scikit-learn
hidden from the current interpreter."""

import json
import os
import re
import subprocess
import sys
import tomllib
import venv
import zipfile
from pathlib import Path

import pytest

import vqgauss
import vqgauss_tools

ROOT = Path(__file__).resolve().parents[1]
PYPROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())
README = ROOT / "README.md"
VERSION = PYPROJECT["project"]["version"]
WHEEL = os.environ.get("VQGAUSS_WHEEL")
needs_wheel = pytest.mark.skipif(not WHEEL, reason="no wheel built by scripts/test (VQGAUSS_WHEEL)")

# What a user without the extras does first; prints what happened as JSON.
_PROBE = r"""
import contextlib, importlib, inspect, io, json, pydoc, sys

import vqgauss
import vqgauss_tools as vt

report = {"version": [vqgauss.__version__, vt.__version__], "all": sorted(vt.__all__)}
report["help"] = pydoc.render_doc(vt, renderer=pydoc.plaintext)
namespace = {}
exec("from vqgauss_tools import *", namespace)
report["star"] = sorted(k for k in namespace if k != "__builtins__")
report["members"] = [name for name, _ in inspect.getmembers(vt)]
report["errors"] = {}
for what, use in [("GaussianMixture(3)", lambda: vt.GaussianMixture(3)),
                  ("VectorQuantizer(n_clusters=2)", lambda: vt.VectorQuantizer(n_clusters=2)),
                  ("import vqgauss_tools.estimators", lambda: importlib.import_module("vqgauss_tools.estimators")),
                  ("dask", lambda: importlib.import_module("vqgauss_tools._extras").require("dask", "this"))]:
    try:
        use()
    except ImportError as e:
        report["errors"][what] = str(e)
# the rest of the package works
model = vt.from_arrays([0.5, 0.5], [[0.0, 0.0], [4.0, 4.0]], [[1.0, 1.0], [1.0, 1.0]])
report["labels"] = vt.predict(model, [[0.1, -0.2], [3.9, 4.2]]).tolist()
report["imported"] = sorted({m.split(".")[0] for m in sys.modules} & {"sklearn", "dask", "distributed"})
report["core"] = sorted({line.split()[-1] for line in open("/proc/self/maps") if "libvqgauss_core" in line})
print(json.dumps(report))
"""

# Hides scikit-learn (and Dask) from an interpreter that has them.
_HIDE_EXTRAS = r"""
import sys
class _Hidden:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in ("sklearn", "dask", "distributed"):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
sys.meta_path.insert(0, _Hidden())
"""


def _check_probe(report, site):
    assert report["version"] == [VERSION, VERSION]
    # help() shows the estimators as stand-ins that say what they need
    assert "GaussianMixture is not available here" in report["help"]
    assert report["star"] == report["all"]
    assert {"GaussianMixture", "VectorQuantizer", "ComponentCountWarning"} <= set(report["members"])
    assert sorted(report["errors"]) == ["GaussianMixture(3)", "VectorQuantizer(n_clusters=2)", "dask",
                                        "import vqgauss_tools.estimators"]
    dask = report["errors"].pop("dask")
    assert dask.startswith("this needs Dask") and dask.endswith("pip install 'vqgauss[dask]'")
    for what, message in report["errors"].items():
        assert "scikit-learn 1.6 or later" in message and "pip install 'vqgauss[sklearn]'" in message, what
    # the README quotes the very text raised
    quoted = re.search(r"raises `ImportError: (.*?)`\.", README.read_text(), re.S)
    assert quoted and " ".join(quoted.group(1).split()) == report["errors"]["GaussianMixture(3)"]
    assert report["labels"] == [0, 1]
    assert report["imported"] == []
    assert report["core"] == [str(Path(site) / "vqgauss_tools" / "libvqgauss_core.so")]


def test_without_scikit_learn_the_package_imports_and_the_estimators_name_the_extra():
    proc = subprocess.run([sys.executable, "-c", _HIDE_EXTRAS + _PROBE], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    _check_probe(json.loads(proc.stdout), Path(vqgauss.__file__).parent)


def test_the_estimators_are_the_real_ones_when_scikit_learn_is_there():
    from vqgauss_tools import estimators

    assert vqgauss_tools.GaussianMixture is estimators.GaussianMixture
    assert vqgauss_tools.ComponentCountWarning is estimators.ComponentCountWarning
    # and the import of the package alone loads neither extra, though both are there
    code = ("import sys, vqgauss_tools; print(sorted({m.split('.')[0] for m in sys.modules}"
            " & {'sklearn', 'dask', 'distributed'}))")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0 and proc.stdout.strip() == "[]", proc.stdout + proc.stderr


def test_the_extras_named_in_messages_are_those_of_the_distribution():
    from vqgauss_tools._extras import EXTRAS

    for extra, (_, requirement, _) in EXTRAS.items():
        assert requirement in PYPROJECT["project"]["optional-dependencies"][extra], extra


def test_versions_are_the_distribution_version():
    assert vqgauss.__version__ == vqgauss_tools.__version__ == VERSION
    assert re.fullmatch(r"\d+\.\d+\.\d+([ab]\d+|rc\d+)?(\.dev\d+)?", VERSION)


@needs_wheel
def test_the_wheel_holds_our_packages_and_nothing_else_at_the_top():
    names = zipfile.ZipFile(WHEEL).namelist()
    info = f"vqgauss-{VERSION}.dist-info"
    assert {n.split("/")[0] for n in names} == {
        "vqgauss.cpython-312-x86_64-linux-gnu.so", "vqgauss_tools", "vqgauss-stubs", info}
    shipped = {f"vqgauss_tools/{p.name}" for p in (ROOT / "python" / "vqgauss_tools").iterdir() if p.is_file()}
    assert shipped | {"vqgauss_tools/_native.cpython-312-x86_64-linux-gnu.so",
                      "vqgauss_tools/libvqgauss_core.so"} == {n for n in names if n.startswith("vqgauss_tools/")}
    assert "vqgauss-stubs/__init__.pyi" in names
    assert not [n for n in names if "__pycache__" in n or n.endswith(".pyc")]
    wheel = zipfile.ZipFile(WHEEL)
    assert wheel.read(f"{info}/licenses/LICENSE") == (ROOT / "LICENSE").read_bytes()
    metadata = wheel.read(f"{info}/METADATA").decode()
    assert f"\nVersion: {VERSION}\n" in metadata
    assert "\nLicense-Expression: MIT\n" in metadata and "\nLicense-File: LICENSE\n" in metadata
    assert "The above copyright notice" in (ROOT / "LICENSE").read_text()


@needs_wheel
def test_the_wheel_installs_alone_and_explains_its_extras(tmp_path):
    # A fresh environment without pip of its own: the running interpreter's
    # pip installs into it, which saves bootstrapping one.
    env_dir = tmp_path / "env"
    venv.EnvBuilder(with_pip=False).create(env_dir)
    python = env_dir / "bin" / "python"
    install = subprocess.run([sys.executable, "-m", "pip", "--python", str(python), "install", "-q",
                              "--no-input", WHEEL], capture_output=True, text=True, timeout=600)
    assert install.returncode == 0, install.stdout + install.stderr
    listed = subprocess.run([sys.executable, "-m", "pip", "--python", str(python), "list", "--format=json"],
                            capture_output=True, text=True, timeout=120, check=True)
    assert sorted(d["name"].lower() for d in json.loads(listed.stdout)) == ["numpy", "vqgauss"]
    # run from the scratch folder, so that nothing of the checkout is imported
    proc = subprocess.run([str(python), "-I", "-c", _PROBE], capture_output=True, text=True, timeout=120,
                          cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    site = subprocess.run([str(python), "-I", "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                          capture_output=True, text=True, check=True).stdout.strip()
    _check_probe(json.loads(proc.stdout), site)
