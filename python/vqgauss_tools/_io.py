"""Models as arrays and as files.

File layout, version 1.  A model file is an uncompressed NumPy ``.npz``
archive (a zip of ``.npy`` members) holding exactly these arrays and no
others; nothing in it is pickled, and it is read with
``np.load(allow_pickle=False)``:

=============================  ==========  ===================================
name                           dtype       content
=============================  ==========  ===================================
``format``                     str, 0-d    ``"vqgauss.RModelStage"``
``version``                    int64, 0-d  ``1``
``Flag``                       bool, 0-d   the record's field
``Cls``, ``indexCmp``,         int64, 0-d  the record's fields (C ints)
``indexCls``
``maxVar``                     float64,0-d the record's field
``lnGaussPrb``                 float64     the record's list
``Mean``, ``Var``, ``lnVar``   float64     the table's rows one after another
``Mean_rows``, ``Var_rows``,   int64       the length of each row of the table
``lnVar_rows``
=============================  ==========  ===================================

Every field is stored as it is, whatever the record holds (rows of unequal
length, NaN, a ``Cls`` that differs from the number of rows), so a model
loads back bit for bit.  A later version will change ``version``; a reader
refuses versions it does not know.
"""

from __future__ import annotations

import math
import os
import zipfile
from typing import IO, Any, Union

import numpy as np
from vqgauss import RModelStage

from . import _checks, _native
from ._api import _require_model

__all__ = ["from_arrays", "load", "save", "to_arrays"]

FORMAT = "vqgauss.RModelStage"
VERSION = 1
_SCALARS = {"Flag": "b", "Cls": "i", "indexCmp": "i", "indexCls": "i", "maxVar": "f"}
_TABLES = ("Mean", "Var", "lnVar")
_KEYS = {"format", "version", *_SCALARS, "lnGaussPrb", *_TABLES, *(t + "_rows" for t in _TABLES)}
_INT_MIN, _INT_MAX = -(2**31), 2**31 - 1

PathOrFile = Union[str, "os.PathLike[str]", IO[bytes]]


def to_arrays(model: RModelStage) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """``(weights, means, deviations)`` of the ``Cls`` components of a
    complete model: shapes (K,), (K, D), (K, D); weights are
    ``exp(lnGaussPrb)``, deviations are the model's ``Var`` (standard
    deviations, not variances)."""
    _require_model(model)
    K = model.Cls
    if K < 1:
        raise ValueError(f"model: Cls must be at least 1, got {K}")
    lnw = model.lnGaussPrb
    if len(lnw) < K:
        raise ValueError(f"model: lnGaussPrb holds {len(lnw)} entries, fewer than Cls = {K}")
    # One native copy of regular tables; the rows through Python only to say
    # what is wrong with irregular ones.
    tables = _native.model_tables(model)
    if tables is None:
        tables = []
        for name in ("Mean", "Var"):
            rows = getattr(model, name)
            if len(rows) < K:
                raise ValueError(f"model: {name} holds {len(rows)} rows, fewer than Cls = {K}")
            D = len(rows[0])
            if any(len(r) != D for r in rows[:K]):
                raise ValueError(f"model: the rows of {name} differ in length")
            tables.append(np.array(rows[:K], dtype=np.float64).reshape(K, D))
    means, deviations = tables
    if means.shape != deviations.shape:
        raise ValueError(f"model: Mean rows hold {means.shape[1]} components but Var rows {deviations.shape[1]}")
    weights = np.empty(K)
    for j, v in enumerate(lnw[:K]):
        # -inf is a weight of 0; NaN, +inf or a log whose exp overflows is no weight
        try:
            weights[j] = math.exp(v)
        except OverflowError:
            weights[j] = math.inf
        if not weights[j] < math.inf:
            raise ValueError(f"model: lnGaussPrb[{j}] = {v!r} is the log of no weight (its exp is "
                             f"{'NaN' if v != v else 'beyond the largest double'})")
    return weights, means, deviations


def from_arrays(weights: Any, means: Any, deviations: Any) -> RModelStage:
    """A complete model from weights (K,), means (K, D) and standard
    deviations (K, D): ``lnGaussPrb`` and ``lnVar`` are the C library's
    natural logs of weights and deviations, as the training code takes them.
    Weights must be positive and finite (they need not add up to 1: a model
    whose last iteration dropped a component does not); deviations positive
    and finite; means finite."""
    w = _checks.float_array(weights, "weights", 1)
    m = _checks.float_array(means, "means", 2)
    d = _checks.float_array(deviations, "deviations", 2)
    K = w.shape[0]
    if K < 1:
        raise ValueError("weights: at least one component is needed")
    if m.shape[0] != K or m.shape[1] < 1:
        raise ValueError(f"means must have shape ({K}, D) with D >= 1, got {m.shape}")
    if d.shape != m.shape:
        raise ValueError(f"deviations must have the shape of means {m.shape}, got {d.shape}")
    for name, a in (("weights", w), ("deviations", d)):
        bad = ~(np.isfinite(a) & (a > 0))
        if bad.any():
            at = tuple(int(i) for i in np.argwhere(bad)[0])
            raise ValueError(f"{name}{list(at)} must be positive and finite, got {a[at]!r}")
    if not np.isfinite(m).all():
        at = tuple(int(i) for i in np.argwhere(~np.isfinite(m))[0])
        raise ValueError(f"means{list(at)} is not finite ({m[at]!r})")
    # The logs are the C library's, as in the M-step (NumPy's may differ in
    # the last bit).
    return _native.model_from_arrays(w, m, d)


def save(model: RModelStage, file: PathOrFile) -> None:
    """Writes ``model`` to ``file`` (a path, used as given, or a binary file
    object) in the layout above."""
    _require_model(model)
    arrays: dict[str, np.ndarray] = {
        "format": np.array(FORMAT),
        "version": np.array(VERSION, dtype=np.int64),
        "Flag": np.array(bool(model.Flag)),
        "Cls": np.array(model.Cls, dtype=np.int64),
        "indexCmp": np.array(model.indexCmp, dtype=np.int64),
        "indexCls": np.array(model.indexCls, dtype=np.int64),
        "maxVar": np.array(model.maxVar, dtype=np.float64),
        "lnGaussPrb": np.array(model.lnGaussPrb, dtype=np.float64).reshape(-1),
    }
    for name in _TABLES:
        rows = getattr(model, name)
        arrays[name] = np.array([v for r in rows for v in r], dtype=np.float64).reshape(-1)
        arrays[name + "_rows"] = np.array([len(r) for r in rows], dtype=np.int64).reshape(-1)
    _require_file(file, "write")
    if _is_path(file):
        # np.savez would append ".npz" to a name without it; the file goes
        # exactly where the caller said.
        with open(file, "wb") as f:  # type: ignore[arg-type]
            np.savez(f, allow_pickle=False, **arrays)
    else:
        np.savez(file, allow_pickle=False, **arrays)


def _is_path(file: object) -> bool:
    return isinstance(file, (str, bytes, os.PathLike))


def _require_file(file: object, mode: str) -> None:
    if not _is_path(file) and not callable(getattr(file, mode, None)):
        raise TypeError(f"file must be a path or a binary file object, not {type(file).__name__}")


def load(file: PathOrFile) -> RModelStage:
    """Reads a model that :func:`save` wrote.  A file that is not such a
    model (another format, a pickle, a damaged or incomplete archive, an
    unknown version, arrays of the wrong kind, compressed members) raises
    ValueError; nothing is ever unpickled.  A missing file raises the usual
    OSError.

    Every member's name, size and array header is checked against the layout
    before any data are read, and every length against the sizes the file
    declares, so a file that is no model is refused without reading it, and
    a model never takes more memory than its own numbers need.  Compressed
    archives (``np.savez_compressed``) are refused: :func:`save` never writes
    them, and a small compressed member can expand without bound."""
    _require_file(file, "read")
    if _is_path(file):
        with open(file, "rb") as f:  # type: ignore[arg-type]
            return _read(f, f"{os.fsdecode(file)}: ")  # type: ignore[arg-type]
    name = getattr(file, "name", None)
    return _read(file, f"{name}: " if isinstance(name, str) else "")  # type: ignore[arg-type]


# What each member of a model file holds: (dtype kind and size, dimensions).
_MEMBERS = {
    "format": ("U", 0),
    "version": ("i8", 0),
    "Flag": ("b1", 0),
    "Cls": ("i8", 0),
    "indexCmp": ("i8", 0),
    "indexCls": ("i8", 0),
    "maxVar": ("f8", 0),
    "lnGaussPrb": ("f8", 1),
    **{t: ("f8", 1) for t in _TABLES},
    **{t + "_rows": ("i8", 1) for t in _TABLES},
}
_KIND_NAMES = {"U": "str", "i8": "int64", "f8": "float64", "b1": "bool"}
_ZIP_MAGIC = b"PK\x03\x04"
_END_MAGIC = b"PK\x05\x06"


def _what_it_is(head: bytes) -> str:
    """What a file that is no zip archive holds, for the message."""
    if not head:
        return "the file is empty"
    if head.startswith(b"\x93NUMPY"):
        return "it holds a single .npy array, not an .npz archive"
    if head[:1] == b"\x80":
        return "it holds a pickle (model files are .npz archives; pickles are never loaded)"
    if head.strip(b"\x00") == b"":
        return "it starts with zero bytes, not with the signature of an .npz (zip) archive"
    return "it is no .npz (zip) archive"


def _entry_count(f: IO[bytes], start: int, size: int) -> int:
    """The number of members the archive's end record declares (-1 when
    there is no end record), read before zipfile reads the directory."""
    tail_size = min(size, 22 + 65535)
    f.seek(start + size - tail_size)
    tail = f.read(tail_size)
    at = tail.rfind(_END_MAGIC)
    if at < 0 or len(tail) - at < 22:
        return -1
    return int.from_bytes(tail[at + 10 : at + 12], "little")


class _Bad(Exception):
    pass


def _read_member(zf: zipfile.ZipFile, name: str, archive_size: int, length: int | None = None) -> np.ndarray:
    """The array of member ``name``, checked against _MEMBERS (and its
    length against ``length``) from the zip directory and the .npy header
    before its data are read."""
    kind, ndim = _MEMBERS[name]
    info = zf.getinfo(name + ".npy")
    if info.flag_bits & 0x1:
        raise _Bad(f"member {name} is encrypted; model files are never encrypted")
    if info.compress_type != zipfile.ZIP_STORED:
        raise _Bad(f"member {name} is compressed; model files hold stored (uncompressed) members only")
    if info.file_size > archive_size:
        raise _Bad(f"member {name} declares {info.file_size} bytes, more than the file holds")
    with zf.open(info) as fp:
        try:
            version = np.lib.format.read_magic(fp)
            read_header = (
                np.lib.format.read_array_header_1_0 if version == (1, 0) else np.lib.format.read_array_header_2_0
            )
            shape, _, dtype = read_header(fp, max_header_size=1024)
        except ValueError:  # NumPy's own text may suggest unpickling
            raise _Bad(f"member {name} is no .npy array (its header is damaged or over 1 kB long)") from None
        got = dtype.kind if kind == "U" else f"{dtype.kind}{dtype.itemsize}"
        if got != kind or len(shape) != ndim or (kind == "U" and dtype.itemsize > 4 * 64):
            raise _Bad(f"{name} must be a {ndim}-D array of {_KIND_NAMES[kind]}, got {dtype.str} of shape {shape}")
        count = math.prod(shape)
        if length is not None and count != length:
            raise _Bad(f"the row lengths {name}_rows do not add up to the {count} values of {name}")
        if fp.tell() + count * dtype.itemsize != info.file_size:
            raise _Bad(f"member {name} declares {count} values but holds {info.file_size - fp.tell()} bytes of data")
        data = fp.read(count * dtype.itemsize)
    return np.frombuffer(data, dtype=dtype).reshape(shape).astype(dtype.newbyteorder("="))


def _read(f: IO[bytes], where: str) -> RModelStage:
    def bad(why: str) -> ValueError:
        return ValueError(f"{where}malformed vqgauss model file: {why}")

    start = f.tell()
    head = f.read(8)
    if not head.startswith(_ZIP_MAGIC):
        raise ValueError(f"{where}not a vqgauss model file: {_what_it_is(head)}")
    size = f.seek(0, os.SEEK_END) - start
    count = _entry_count(f, start, size)
    if count < 0:
        raise ValueError(f"{where}damaged .npz archive (no end of its member directory)")
    if count > len(_MEMBERS):
        raise bad(f"{count} members where a model has {len(_MEMBERS)}; unexpected members are not read")
    f.seek(start)
    try:
        zf = zipfile.ZipFile(f)
    # zipfile raises NotImplementedError for a zip version or a method it
    # does not know, RuntimeError for a member that needs a password.
    except (zipfile.BadZipFile, ValueError, OSError, EOFError, NotImplementedError, RuntimeError) as e:
        raise ValueError(f"{where}damaged .npz archive ({str(e)[:120]})") from None
    with zf:
        names = [i.filename for i in zf.infolist()]
        if "format.npy" not in names:
            raise ValueError(f"{where}not a vqgauss model file (no format entry {FORMAT!r})")
        expected = {k + ".npy" for k in _MEMBERS}
        if set(names) != expected or len(names) != len(expected):
            missing, extra = sorted(expected - set(names)), sorted(set(names) - expected)
            raise bad(f"entries missing {[m[:-4] for m in missing]}, unexpected {[e[:-4] for e in extra]}")
        try:
            a = {k: _read_member(zf, k, size) for k in _MEMBERS if k not in _TABLES}
            if str(a["format"]) == FORMAT and a["version"].shape == () and int(a["version"]) == VERSION:
                for t in _TABLES:
                    rows = a[t + "_rows"]
                    if (rows < 0).any():
                        raise _Bad(f"the row lengths {t}_rows do not add up to the values of {t}")
                    a[t] = _read_member(zf, t, size, sum(rows.tolist()))
        except _Bad as e:
            raise bad(str(e)) from None
        except (zipfile.BadZipFile, OSError, EOFError, ValueError, NotImplementedError, RuntimeError) as e:
            raise ValueError(f"{where}damaged .npz archive ({str(e)[:120]})") from None
    return _model_from(a, where)


def _model_from(a: dict[str, np.ndarray], where: str) -> RModelStage:
    def bad(why: str) -> ValueError:
        return ValueError(f"{where}malformed vqgauss model file: {why}")

    fmt = a.get("format")
    if fmt is None or fmt.dtype.kind != "U" or fmt.shape != () or str(fmt) != FORMAT:
        raise ValueError(f"{where}not a vqgauss model file (no format entry {FORMAT!r})")
    ver = a.get("version")
    if ver is None or ver.dtype != np.int64 or ver.shape != ():
        raise bad("the version entry is missing or not an int64 scalar")
    if int(ver) != VERSION:
        raise ValueError(f"{where}vqgauss model file version {int(ver)}; this reader knows version {VERSION}")
    if set(a) != _KEYS:
        missing, extra = sorted(_KEYS - set(a)), sorted(set(a) - _KEYS)
        raise bad(f"entries missing {missing}, unexpected {extra}")

    model = RModelStage()
    kinds = {"b": np.dtype(np.bool_), "i": np.dtype(np.int64), "f": np.dtype(np.float64)}
    for field, kind in _SCALARS.items():
        v = a[field]
        if v.dtype != kinds[kind] or v.shape != ():
            raise bad(f"{field} must be a {kinds[kind]} scalar, got {v.dtype} of shape {v.shape}")
        if kind == "i" and not _INT_MIN <= int(v) <= _INT_MAX:
            raise bad(f"{field} = {int(v)} does not fit a C int")
        setattr(model, field, v.item())
    lnw = a["lnGaussPrb"]
    if lnw.dtype != np.float64 or lnw.ndim != 1:
        raise bad(f"lnGaussPrb must be a 1-D float64 array, got {lnw.dtype} of shape {lnw.shape}")
    model.lnGaussPrb = lnw.tolist()
    for name in _TABLES:
        values, rows = a[name], a[name + "_rows"]
        if values.dtype != np.float64 or values.ndim != 1:
            raise bad(f"{name} must be a 1-D float64 array, got {values.dtype} of shape {values.shape}")
        if rows.dtype != np.int64 or rows.ndim != 1:
            raise bad(f"{name}_rows must be a 1-D int64 array, got {rows.dtype} of shape {rows.shape}")
        if (rows < 0).any() or sum(rows.tolist()) != values.shape[0]:
            raise bad(f"the row lengths {name}_rows do not add up to the {values.shape[0]} values of {name}")
        flat = values.tolist()
        ends = np.cumsum(rows).tolist()
        setattr(model, name, [flat[e - n : e] for e, n in zip(ends, rows.tolist())])
    return model
