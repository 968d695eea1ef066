"""Feature tables of the speech pipeline: one matrix of frames (frames x
dimensions) per utterance, read one utterance at a time so that a table
larger than memory streams through.

A table is named by a path:

- a directory of ``.npy`` files, one per utterance (the key is the file's
  name without ``.npy``), in sorted order;
- an ``.npz`` archive, one member per utterance, in the archive's order;
- a Kaldi ``.scp`` or ``.ark`` table (also written ``scp:PATH``,
  ``ark:PATH``), read by kaldiio (the ``speech`` extra).

Every utterance is checked as it is read, and a bad one is named by the
table, the utterance and the row: a matrix of another dimension than the
table's first, a matrix that is not frames x dimensions of numbers (a
ragged one included), a frame that is not finite.
"""

from __future__ import annotations

import functools
import os
import struct
import tokenize
import zipfile
import zlib
from typing import Any, Callable, Iterable, Iterator

import numpy as np

from . import _extras
from ._text_tables import text_lines

Frames = np.ndarray

# What a damaged file raises on the way to a matrix: NumPy's and zipfile's
# errors for a truncated or corrupt .npy or .npz member (a garbled .npy
# header fails in the tokenizer that NumPy parses it with, a garbled zip
# entry can claim a method zipfile lacks), and kaldiio's
# for a damaged archive, which checks its format with bare asserts, unpacks
# headers with struct and allocates what a corrupt header claims.
_DAMAGE = (ValueError, OSError, EOFError, TypeError, AssertionError, RuntimeError, MemoryError, SyntaxError,
           tokenize.TokenError, struct.error, zipfile.BadZipFile, zlib.error, NotImplementedError)


def _why(e: BaseException) -> str:
    return str(e) or ("not in Kaldi's archive format" if isinstance(e, AssertionError) else type(e).__name__)


class FeatureTable:
    """The utterances of a feature table; iterate ``items()`` for
    ``(utterance, frames)`` pairs, frames float64 in C order."""

    def __init__(self, source: str) -> None:
        self.source = str(source)
        kind, path = _kind(self.source)
        self.kind, self.path = kind, path
        if kind in ("npy", "npz") and not os.path.exists(path):
            raise FileNotFoundError(f"{path}: no such feature table (a directory of .npy files, an .npz, a Kaldi "
                                    ".scp or .ark)")
        self.dim: int | None = None

    def keys(self) -> list[str] | None:
        """The utterances, in the table's order, where the table lists them
        without its matrices being read (all but an .ark, which only a
        reading finds); None for an .ark."""
        if self.kind == "npy":
            return sorted(f[: -len(".npy")] for f in os.listdir(self.path) if f.endswith(".npy"))
        if self.kind == "npz":
            with _open_npz(self.path) as archive:
                return list(archive.files)
        if self.kind == "scp":
            return list(_scp_index(self.path))
        return None

    def items(self, wanted: Iterable[str] | None = None) -> Iterator[tuple[str, Frames]]:
        """``(utterance, frames)`` in the table's order, each checked; only
        the utterances in ``wanted`` when it is given (the others are not
        read where the format allows)."""
        keep = None if wanted is None else set(wanted)
        seen: set[str] = set()
        for utt, load in self._entries():
            if utt in seen:
                raise ValueError(f"{self.path}: utterance {utt!r} appears twice")
            seen.add(utt)
            if keep is not None and utt not in keep:
                continue
            yield utt, self._checked(utt, load)

    def _entries(self) -> Iterator[tuple[str, Callable[[], Any]]]:
        if self.kind == "npy":
            names = sorted(f for f in os.listdir(self.path) if f.endswith(".npy"))
            for name in names:
                full = os.path.join(self.path, name)
                yield name[: -len(".npy")], functools.partial(np.load, full, allow_pickle=False)
        elif self.kind == "npz":
            with _open_npz(self.path) as archive:
                for utt in archive.files:
                    yield utt, functools.partial(archive.__getitem__, utt)
        else:
            kaldiio = _extras.require("speech", f"the Kaldi feature table {self.source}")
            if self.kind == "scp":
                # Random access: an utterance that is not wanted is never read.
                for utt, where in _scp_index(self.path).items():
                    yield utt, functools.partial(kaldiio.load_mat, where)
                return
            # The file is opened here, not by kaldiio, so that it is closed
            # whether the table is read to its end or fails part way.
            with open(self.path, "rb") as f:
                it, last = iter(kaldiio.load_ark(f)), None
                while True:
                    # A damaged or ragged text matrix fails inside kaldiio
                    # while the next pair is read: named by the last good
                    # utterance.
                    try:
                        utt, frames = next(it)
                    except StopIteration:
                        return
                    except _DAMAGE as e:
                        which = "the first utterance" if last is None else f"the utterance after {last!r}"
                        raise ValueError(f"{self.path}: cannot read {which}: {_why(e)}") from e
                    last = utt
                    yield utt, functools.partial(np.asarray, frames)

    def _checked(self, utt: str, load: Callable[[], Any]) -> Frames:
        where = f"{self.path}: utterance {utt!r}"
        try:
            raw = load()
        except _DAMAGE as e:
            raise ValueError(f"{where}: not a matrix of numbers ({_why(e)})") from e
        frames = np.asarray(raw)
        if frames.dtype.kind not in "biuf" or frames.ndim != 2:
            shape = "x".join(map(str, frames.shape)) or "a scalar"
            raise ValueError(f"{where}: a feature matrix is frames x dimensions of numbers, got {shape} of "
                             f"{frames.dtype} (a ragged matrix reads as objects)")
        if len(frames) == 0:
            raise ValueError(f"{where}: no frames")
        if self.dim is None:
            self.dim = int(frames.shape[1])
        elif frames.shape[1] != self.dim:
            raise ValueError(f"{where}: rows of {frames.shape[1]} values, where the table's first utterance has "
                             f"{self.dim}")
        frames = np.ascontiguousarray(frames, dtype=np.float64)
        finite = np.isfinite(frames)
        if not finite.all():
            row, col = (int(i) for i in np.argwhere(~finite)[0])
            raise ValueError(f"{where}, row {row}: value {col} is {frames[row, col]} (every value must be finite)")
        return frames


def _open_npz(path: str) -> Any:
    # np.load decides by the first bytes: anything but a zip archive would
    # come back as an array, or be refused as pickled data, which says
    # nothing of what is wrong with an .npz.
    with open(path, "rb") as f:
        head = f.read(4)
    if head not in (b"PK\x03\x04", b"PK\x05\x06"):  # a member first, or an archive of none
        raise ValueError(f"{path}: not an .npz archive (" + ("an empty file" if not head else "not a zip file") + ")")
    # The zip directory is read here first: np.load leaves its file open
    # when the archive fails to open (a truncated file, a damaged
    # directory), where zipfile closes its own.
    try:
        with zipfile.ZipFile(path):
            pass
    except _DAMAGE as e:
        why = "a truncated or damaged zip file" if isinstance(e, zipfile.BadZipFile) else _why(e)
        raise ValueError(f"{path}: not an .npz archive ({why})") from e
    try:
        return np.load(path, allow_pickle=False)
    except _DAMAGE as e:
        raise ValueError(f"{path}: not an .npz archive ({_why(e)})") from e


def _scp_index(path: str) -> dict[str, str]:
    """utterance -> where its matrix is (``file.ark:offset``, a pipe, ...),
    in the file's order.  Read here rather than by kaldiio's load_scp, which
    keeps the last of two lines with the same utterance (so one speaker
    could silently take another's frames) and names neither file nor line
    of a line it cannot split."""
    index: dict[str, str] = {}
    first: dict[str, int] = {}
    for number, text in text_lines(path):
        fields = text.split(None, 1)
        if not fields:
            continue
        if len(fields) != 2:
            raise ValueError(f"{path}, line {number}: an scp line is 'utterance where', got only {fields[0]!r}")
        utt = fields[0]
        if utt in first:
            raise ValueError(f"{path}, line {number}: utterance {utt!r} appears twice (first on line {first[utt]})")
        first[utt] = number
        index[utt] = fields[1].rstrip()
    return index


def _kind(source: str) -> tuple[str, str]:
    for prefix in ("scp:", "ark:"):
        if source.startswith(prefix):
            return prefix[:-1], source[len(prefix):]
    if os.path.isdir(source):
        return "npy", source
    for suffix in (".npz", ".scp", ".ark"):
        if source.endswith(suffix):
            return suffix[1:], source
    raise ValueError(f"{source}: a feature table is a directory of .npy files, an .npz archive, or a Kaldi .scp or "
                     ".ark table (scp:PATH, ark:PATH)")
