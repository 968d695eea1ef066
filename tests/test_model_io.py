"""Models as arrays and as files: to_arrays and from_arrays, and save and
load, which keep every field of a record bit for bit in an ordinary .npz
that reads without pickle, and refuse malformed, foreign and hostile files
from their directory and headers, in bounded time and memory, never
unpickling anything.  The refusals of arguments that are no file at all
are in test_tools_refusals.py.
"""

import io
import math
import os
import pickle
import tracemalloc
import zipfile

import numpy as np
import pytest
from sklearn.datasets import load_wine

import vqgauss
import vqgauss_tools as vt
from conftest import record_bits, small_model

WINE = load_wine().data


def odd_record():
    """A record as nothing trains it: ragged rows, NaN, -0.0, infinities,
    more rows than Cls, negative indices, Flag false."""
    m = vqgauss.RModelStage()
    m.Flag, m.Cls, m.indexCmp, m.indexCls, m.maxVar = False, 2, -7, 2**31 - 1, -0.0
    m.lnGaussPrb = [math.nan, -math.inf, 1e-310]
    m.Mean = [[1.0, 2.0, 3.0], [], [0.1]]
    m.Var = []
    m.lnVar = [[math.inf], [-0.0, 5e-324]]
    return m


@pytest.mark.parametrize("make", [odd_record, lambda: vqgauss.TGaussianMixture().EM_Alg(WINE, 4), vqgauss.RModelStage],
                         ids=["odd", "trained", "empty"])
def test_save_load_round_trips_every_field_exactly(tmp_path, make):
    m = make()
    path = tmp_path / "model.bin"  # no .npz suffix added
    vt.save(m, path)
    assert os.listdir(tmp_path) == ["model.bin"]
    assert record_bits(vt.load(path)) == record_bits(m)
    buf = io.BytesIO()
    vt.save(m, buf)
    buf.seek(0)
    assert record_bits(vt.load(buf)) == record_bits(m)
    # Plain arrays only: the file reads without pickle support.
    with np.load(path, allow_pickle=False) as f:
        assert all(f[k].dtype != object for k in f.files)


def test_arrays_round_trip():
    m = vqgauss.TGaussianMixture().EM_Alg(WINE, 3)
    w, mu, dev = vt.to_arrays(m)
    assert w.shape == (3,) and mu.shape == dev.shape == (3, 13)
    back = vt.from_arrays(w, mu, dev)
    assert back.Mean == m.Mean and back.Var == m.Var and back.lnVar == m.lnVar
    np.testing.assert_allclose(back.lnGaussPrb, m.lnGaussPrb, rtol=1e-15)


def test_zip_is_a_valid_npz_archive(tmp_path):
    # The file is an ordinary .npz, readable by any NumPy.
    path = tmp_path / "m.npz"
    vt.save(small_model(), path)
    assert zipfile.is_zipfile(path)
    with np.load(path, allow_pickle=False) as f:
        assert str(f["format"]) == "vqgauss.RModelStage" and int(f["version"]) == 1


# ------------------------------------------------- malformed and hostile files


class _Trap:
    sprung = False

    def __reduce__(self):
        return (_spring, ())


def _spring():
    _Trap.sprung = True
    return 0


def _npz(**arrays):
    buf = io.BytesIO()
    np.savez(buf, **arrays)
    return buf.getvalue()


def _valid(**changes):
    buf = io.BytesIO()
    vt.save(small_model(), buf)
    with np.load(io.BytesIO(buf.getvalue())) as f:
        arrays = {k: f[k] for k in f.files}
    arrays.update(changes)
    for k in [k for k, v in changes.items() if v is None]:
        del arrays[k]
    return _npz(**arrays)


def _members(members, compression=zipfile.ZIP_STORED):
    """A zip of the given {name: bytes} members, written as they are."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as z:
        for name, data in members.items():
            z.writestr(name, data)
    return buf.getvalue()


def _valid_members(**changes):
    with zipfile.ZipFile(io.BytesIO(_valid())) as z:
        members = {n: z.read(n) for n in z.namelist()}
    return {**members, **changes}


def _npy_header(shape, descr="<f8"):
    buf = io.BytesIO()
    np.lib.format.write_array_header_1_0(buf, {"descr": descr, "fortran_order": False, "shape": shape})
    return buf.getvalue()


def _claimed_size():
    # The directory entry of Mean.npy claims 4 GB that the file does not hold.
    data = bytearray(_valid())
    at = data.index(b"Mean.npy", data.index(b"PK\x01\x02")) - 46  # its directory entry
    data[at + 20 : at + 28] = (0xFFFFFF00).to_bytes(4, "little") * 2
    return bytes(data)


def _directory_field(offset, value):
    # A two-byte field of Mean.npy's directory entry: its flags (8; bit 0
    # marks it encrypted) or the zip version needed to extract it (6).
    data = bytearray(_valid())
    at = data.index(b"Mean.npy", data.index(b"PK\x01\x02")) - 46
    data[at + offset : at + offset + 2] = value.to_bytes(2, "little")
    return bytes(data)


# Small files that once took unbounded time and memory (a compressed member
# expanding to 800 MB, a member or header claiming more than the file holds,
# a directory of thousands of members): each is refused from its directory
# and headers before any data are read.
HOSTILE_FILES = [
    ("compressed bomb", lambda: _members(
        _valid_members(**{"Mean.npy": _npy_header((10**8,)) + bytes(8 * 10**6)}), zipfile.ZIP_DEFLATED),
     "compressed"),
    ("savez_compressed", lambda: _members(_valid_members(), zipfile.ZIP_DEFLATED), "compressed"),
    ("claimed member size", _claimed_size, "more than the file holds|damaged"),
    ("claimed array shape", lambda: _members(_valid_members(**{"lnGaussPrb.npy": _npy_header((10**12,))})),
     r"declares 1000000000000 values"),
    ("claimed rows", lambda: _valid(Mean_rows=np.array([10**12], dtype=np.int64)), "do not add up"),
    ("huge header", lambda: _members(_valid_members(**{"Cls.npy": b"\x93NUMPY\x02\x00" + (10**6).to_bytes(4, "little")
                                                               + b" " * 10**6})), "member Cls is no .npy array"),
    ("thousands of members", lambda: _members({f"m{i}.npy": b"" for i in range(20000)}), "20000 members"),
    ("unexpected big member", lambda: _members(_valid_members(**{"junk.npy": bytes(4 * 10**6)})), "unexpected"),
]


BAD_FILES = [
    ("empty", lambda: b"", "not a vqgauss model file: the file is empty"),
    ("text", lambda: b"hello, world\n" * 10, "not a vqgauss model file: it is no .npz"),
    ("random bytes", lambda: np.random.default_rng(3).bytes(5000), "not a vqgauss model file: it is no .npz"),
    ("pickle", lambda: pickle.dumps(small_model()), "not a vqgauss model file: it holds a pickle"),
    ("pickled member", lambda: _valid(format=np.array([_Trap()], dtype=object)), "format must be a 0-D array of str"),
    ("npy", lambda: (lambda b: (np.save(b, np.arange(3)), b.getvalue())[1])(io.BytesIO()), "single .npy"),
    ("foreign npz", lambda: _npz(a=np.arange(3)), "no format entry"),
    ("foreign format", lambda: _valid(format=np.array("other")), "no format entry"),
    ("version", lambda: _valid(version=np.array(2, dtype=np.int64)), "version 2"),
    ("missing", lambda: _valid(lnVar_rows=None), "missing"),
    ("extra", lambda: _valid(more=np.arange(2)), "unexpected"),
    ("dtype", lambda: _valid(Cls=np.array(2.0)), "Cls must be"),
    ("int range", lambda: _valid(Cls=np.array(2**31, dtype=np.int64)), "C int"),
    ("rows", lambda: _valid(Mean_rows=np.array([2, 3], dtype=np.int64)), "do not add up"),
    ("negative rows", lambda: _valid(Mean_rows=np.array([5, -1], dtype=np.int64)), "do not add up"),
    ("truncated", lambda: _valid()[:200], "not a vqgauss model file|damaged"),
    # zipfile raises RuntimeError and NotImplementedError for these
    ("encrypted member", lambda: _directory_field(8, 1), "member Mean is encrypted"),
    ("newer zip version", lambda: _directory_field(6, 99), r"damaged \.npz archive \(zip file version 9\.9\)"),
]


@pytest.mark.parametrize("content,match", [b[1:] for b in BAD_FILES + HOSTILE_FILES],
                         ids=[b[0] for b in BAD_FILES + HOSTILE_FILES])
def test_load_refuses_malformed_and_foreign_files(tmp_path, content, match):
    path = tmp_path / "m.npz"
    path.write_bytes(content())
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match=match) as e:
            vt.load(path)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert not _Trap.sprung
    # a short message that never suggests unpickling, and no data read
    assert "pickle=" not in str(e.value) and "pickle.load" not in str(e.value)
    assert len(str(e.value)) < 300 + len(str(path))
    assert peak < 2 * path.stat().st_size + (1 << 20)


def test_a_model_file_with_any_bit_flipped_loads_or_is_a_value_error():
    data = _valid()
    rng = np.random.default_rng(21)
    for _ in range(1000):
        damaged = bytearray(data)
        damaged[int(rng.integers(len(damaged)))] ^= 1 << int(rng.integers(8))
        try:
            vt.load(io.BytesIO(bytes(damaged)))
        except ValueError as e:
            assert len(str(e)) < 300
    assert not _Trap.sprung


def test_load_of_a_missing_file_is_an_os_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        vt.load(tmp_path / "absent.npz")
