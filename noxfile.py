"""The checks of a checkout, as nox sessions (nox comes with the test group).

Every session runs in the project's own .venv, which scripts/bootstrap.sh
makes and keeps current, building the wheel only when a source changed and
then in its one CMake tree: no session makes an environment of its own, and
nothing is built twice.  The variants that sessions build beside it (one per
instruction-set level, one with sanitizers) keep CMake trees of their own
under build/, so they too recompile only what changed.

    bash scripts/test                          lint, then the whole suite
    bash scripts/test -k restarts              the same, pytest told -k restarts
    bash scripts/test -s levels sanitize       the named sessions
    .venv/bin/nox -s tests -- tests/test_tools.py
"""

import shutil
import subprocess
import zipfile
from pathlib import Path

import nox

ROOT = Path(__file__).resolve().parent
VENV_BIN = ROOT / ".venv" / "bin"
PY = str(VENV_BIN / "python")

nox.options.sessions = ["lint", "tests"]
nox.options.default_venv_backend = "none"

# The single levels the hot loops are compiled for, and the CPU flags each
# needs: a build of one level runs only on a CPU that has it.
LEVELS = {
    "default": [],
    "x86-64-v3": ["avx2", "fma", "bmi2"],
    "x86-64-v4": ["avx512f", "avx512bw", "avx512dq", "avx512vl"],
}
SANITIZERS = "-fsanitize=address,undefined"


def _bootstrap(session, *groups):
    session.run("bash", str(ROOT / "scripts" / "bootstrap.sh"), *groups, external=True)


def _pytest(session, *args, env=None):
    session.run(PY, "-m", "pytest", *args, *(session.posargs or ["-q"]), env=env, external=True)


def _variant(session, name, *config, env=()):
    """Builds the wheel with the given config settings into build/NAME (its
    CMake tree build/NAME/build) and unpacks it into build/NAME/site; returns
    the environment that runs it: `env` and that folder on PYTHONPATH,
    before the installed build."""
    out = ROOT / "build" / name
    session.log(f"building the {name} variant (build/{name}/build)")
    for stale in ("wheel", "site"):
        shutil.rmtree(out / stale, ignore_errors=True)
    session.run(PY, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps", "-w", str(out / "wheel"),
                str(ROOT), f"-Cbuild-dir={out / 'build'}", *(f"-C{c}" for c in config), external=True)
    (wheel,) = (out / "wheel").glob("vqgauss-*.whl")
    zipfile.ZipFile(wheel).extractall(out / "site")
    site = str(out / "site")
    env = dict(env, PYTHONPATH=site)
    # the tests must really import this build, not the installed one
    session.run(PY, "-c", f"import vqgauss; assert vqgauss.__file__.startswith({site!r}), vqgauss.__file__",
                env=env, external=True)
    return env


@nox.session
def lint(session):
    """ruff on the Python code, clang-format's check on the C++ code."""
    _bootstrap(session, "lint")
    session.run(PY, "-m", "ruff", "check", str(ROOT), external=True)
    sources = sorted(str(p) for pattern in ("src/*.h", "src/*.cpp", "benchmarks/*.cpp") for p in ROOT.glob(pattern))
    session.run(str(VENV_BIN / "clang-format"), "--dry-run", "--Werror", *sources, external=True)


@nox.session
def tests(session):
    """The whole suite against the wheel installed in .venv;
    tests/test_install.py installs that wheel again, alone, into a fresh
    environment."""
    _bootstrap(session, "test")
    (wheel,) = (ROOT / "build" / "wheel").glob("vqgauss-*.whl")
    _pytest(session, env={"VQGAUSS_WHEEL": str(wheel)})


@nox.session
def levels(session):
    """The exactness tests (marker exactness) against a build of each single
    instruction-set level this CPU has: the shipped module only exercises
    the level that the CPU picks."""
    _bootstrap(session, "test")
    flags = set()
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("flags"):
            flags = set(line.split(":", 1)[1].split())
            break
    for level, needs in LEVELS.items():
        if not flags.issuperset(needs):
            session.log(f"skip {level}: the CPU lacks it")
            continue
        env = _variant(session, f"level-{level}", f"cmake.define.VQGAUSS_SIMD_LEVELS={level}")
        session.log(f"exactness at level {level}")
        _pytest(session, "-p", "no:cacheprovider", "-m", "exactness", env=env)


@nox.session
def sanitize(session):
    """The whole suite against a build with AddressSanitizer and
    UndefinedBehaviorSanitizer: bad input must never read or write outside
    its data."""
    _bootstrap(session, "test")
    runtimes = [subprocess.run(["g++", f"-print-file-name={lib}"], capture_output=True, text=True,
                               check=True).stdout.strip() for lib in ("libasan.so", "libubsan.so")]
    if not all(Path(r).is_absolute() and Path(r).exists() for r in runtimes):
        session.skip("g++ has no libasan/libubsan")
    # The runtimes come first in the process, as ASan requires of a
    # sanitized library that an unsanitized interpreter loads.
    env = _variant(session, "sanitize", "install.strip=false", "cmake.define.VQGAUSS_SIMD_LEVELS=default",
                   f"cmake.define.CMAKE_CXX_FLAGS={SANITIZERS} -fno-sanitize-recover=undefined "
                   "-fno-omit-frame-pointer",
                   f"cmake.define.CMAKE_SHARED_LINKER_FLAGS={SANITIZERS}",
                   env={"LD_PRELOAD": ":".join(runtimes), "ASAN_OPTIONS": "detect_leaks=0"})
    # The module finds the core library in the package folder beside it
    # (RUNPATH $ORIGIN/vqgauss_tools): the sanitized core, not an installed one.
    core = f"{env['PYTHONPATH']}/vqgauss_tools/libvqgauss_core.so"
    session.run(PY, "-c", f"import vqgauss; assert {core!r} in open('/proc/self/maps').read()", env=env,
                external=True)
    session.log("the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer")
    _pytest(session, "-p", "no:cacheprovider", env=env)


@nox.session
def bench(session):
    """benchmarks/fits.py with the given options (scripts/bench: the bench
    group, and espeak-ng for the speech it synthesises)."""
    session.run("bash", str(ROOT / "scripts" / "bench"), *session.posargs, external=True)
