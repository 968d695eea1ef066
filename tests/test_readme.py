"""The README and the pages under docs/ are the user's guide: every Python
example in them runs as written, their links lead somewhere, and the README
starts with the two commands."""

import re
import subprocess
import sys
import warnings
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
DOCS = ROOT / "docs"
PAGES = [README, *sorted(DOCS.glob("*.md"))]


def _name(page):
    return page.relative_to(ROOT).as_posix()


def _python_blocks(page):
    """(first line number, code) of every ```python block of a page; a block
    the pattern misses (an unclosed fence, say) would go untested, so it
    stops the collection."""
    text = page.read_text()
    blocks = [(text.count("\n", 0, m.start(1)) + 1, m.group(1))
              for m in re.finditer(r"^```python\n(.*?)^```$", text, re.M | re.S)]
    if len(blocks) != text.count("```python"):
        raise ValueError(f"{_name(page)}: a ```python block that is not a whole fenced block")
    return blocks


BLOCKS = [(page, line, code) for page in PAGES for line, code in _python_blocks(page)]


def test_readme_starts_with_the_two_commands():
    title, blank, *rest = README.read_text().split("\n")
    assert (title, blank) == ("# vqgauss", "")
    assert rest[:4] == [
        "```sh",
        "bash scripts/demo   # set up .venv (CPython 3.12), install vqgauss, train a mixture on the wine data",
        "bash scripts/test   # set up .venv, install vqgauss with its test tools, lint, run the tests",
        "```",
    ]


def test_there_are_examples_to_run():
    assert _python_blocks(README)


@pytest.mark.parametrize("page, line, code", BLOCKS, ids=[f"{_name(p)}, line {n}" for p, n, _ in BLOCKS])
def test_example_runs(page, line, code, tmp_path, monkeypatch):
    # Each example stands alone, as a reader would paste it; files it writes
    # land in a scratch folder.  A warning would puzzle a reader who copied
    # the example, so it fails the example.
    monkeypatch.chdir(tmp_path)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        exec(compile(code, f"{_name(page)}, block at line {line}", "exec"), {"__name__": "__readme__"})


def _local_links(page):
    """Targets of the page's Markdown links that point into the repository."""
    targets = re.findall(r"\]\(([^)\s]+)\)", page.read_text())
    return [t.split("#")[0] for t in targets if not re.match(r"[a-z]+:", t) and not t.startswith("#")]


@pytest.mark.parametrize("page", PAGES, ids=_name)
def test_links_lead_to_files_of_the_repository(page):
    missing = [t for t in _local_links(page) if not (page.parent / t).exists()]
    assert not missing, f"{_name(page)} links to missing files: {missing}"


def test_every_docs_page_is_linked_from_the_index():
    # a page nobody links to is a page nobody reads
    index = DOCS / "index.md"
    linked = {(DOCS / t).resolve() for t in _local_links(index)}
    unlinked = [_name(p) for p in PAGES[1:] if p != index and p.resolve() not in linked]
    assert not unlinked, f"add a line linking each of {unlinked} to docs/index.md"


def test_the_demonstration_picks_the_cultivars_and_draws_them(tmp_path):
    # The README's main example, run as `bash scripts/demo` runs it.
    proc = subprocess.run([sys.executable, str(ROOT / "examples" / "demo.py"), "--out", str(tmp_path)],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    assert "lowest BIC: vqgauss_tools at k=3" in out
    assert "agreement with the cultivars (adjusted Rand index): vqgauss_tools 0.91" in out
    for picture in ("wine_bic.png", "wine_components.png"):
        assert (tmp_path / picture).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        assert str(tmp_path / picture) in out
