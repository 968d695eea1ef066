"""The README is the user's guide: every Python example in it runs as
written, and it starts with the two commands."""

import re
import subprocess
import sys
import warnings
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[1] / "README.md"
TEXT = README.read_text()


def _python_blocks():
    """(first line number, code) of every ```python block."""
    return [(TEXT.count("\n", 0, m.start(1)) + 1, m.group(1))
            for m in re.finditer(r"^```python\n(.*?)^```$", TEXT, re.M | re.S)]


BLOCKS = _python_blocks()


def test_readme_starts_with_the_two_commands():
    title, blank, *rest = TEXT.split("\n")
    assert (title, blank) == ("# vqgauss", "")
    assert rest[:4] == [
        "```sh",
        "bash scripts/demo   # set up .venv (CPython 3.12), install vqgauss, train a mixture on the wine data",
        "bash scripts/test   # set up .venv, install vqgauss with its test extras, run the tests",
        "```",
    ]


def test_every_python_block_is_collected():
    assert len(BLOCKS) == TEXT.count("```python")
    assert BLOCKS


@pytest.mark.parametrize("line, code", BLOCKS, ids=[f"line {n}" for n, _ in BLOCKS])
def test_example_runs(line, code, tmp_path, monkeypatch):
    # Each example stands alone, as a reader would paste it; files it writes
    # land in a scratch folder.  A warning would puzzle a reader who copied
    # the example, so it fails the example.
    monkeypatch.chdir(tmp_path)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        exec(compile(code, f"README.md, block at line {line}", "exec"), {"__name__": "__readme__"})


def test_the_demonstration_picks_the_cultivars_and_draws_them(tmp_path):
    # The README's main example, run as `bash scripts/demo` runs it.
    root = README.parent
    proc = subprocess.run([sys.executable, str(root / "examples" / "demo.py"), "--out", str(tmp_path)],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    assert "lowest BIC: vqgauss_tools at k=3" in out
    assert "agreement with the cultivars (adjusted Rand index): vqgauss_tools 0.91" in out
    for picture in ("wine_bic.png", "wine_components.png"):
        assert (tmp_path / picture).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        assert str(tmp_path / picture) in out
