"""Dask arrays of vectors: training and scoring where the data live.

A ``dask.array.Array`` of vectors (chunked along the vectors, any chunk
sizes) is summed chunk by chunk on the workers of the current
``dask.distributed`` client, or by Dask's default scheduler when there is
none.  The data stay where they are; each iteration ships the model out
and brings back exact partial sums (O(K x D) per chunk), which merge in any
order.  Sums are blocked (see :func:`vqgauss_tools.em`): chunk edges are
moved to multiples of 2048 vectors if they are not there already, so no
block straddles two chunks, and the result does not depend on the
chunking, the number of workers or the order in which chunks finish.

This module imports Dask only when it is handed a Dask array, which means
Dask is already imported.
"""

from __future__ import annotations

import math
import sys
from collections.abc import Callable
from typing import Any

import numpy as np
from vqgauss import RModelStage

from . import _native

BLOCK: int = _native.SUM_BLOCK
# Partial sums merged per task of the reduction tree.
_FAN_IN = 8
# Vectors the start of a fit on a Dask array is computed from, by default.
INIT_SIZE = 250_000


def is_dask_array(X: object) -> bool:
    """True for a ``dask.array.Array`` (without importing Dask otherwise)."""
    if "dask.array" not in sys.modules or not type(X).__module__.startswith("dask"):
        return False
    import dask.array as da

    return isinstance(X, da.Array)


def _client() -> Any:
    """The current dask.distributed client, or None."""
    if "distributed" not in sys.modules:
        return None
    from distributed import default_client

    try:
        return default_client()
    except ValueError:
        return None


def require_known_chunks(X: Any) -> None:
    """Refuses a Dask array whose chunk sizes are unknown (NaN), as a
    boolean mask leaves them: the vectors' rows, the blocks of the sums and
    the shapes every chunk is checked against all need them."""
    if any(math.isnan(c) for sizes in X.chunks for c in sizes):
        raise ValueError("data set: a Dask array of unknown chunk sizes; call X.compute_chunk_sizes() first")


def aligned(X: Any) -> Any:
    """X checked as a data set and chunked for blocked sums: one chunk
    across the components, chunk edges along the vectors at multiples of
    2048 (each edge moved to the nearest multiple)."""
    if X.ndim != 2:
        raise ValueError(f"data set must be 2-dimensional (vectors x components), got shape {X.shape}")
    if X.dtype.kind not in "iuf":
        raise TypeError(f"data set must hold real numbers, got dtype {X.dtype}")
    require_known_chunks(X)
    n, d = X.shape
    if n == 0:
        raise ValueError("data set is empty")
    if d == 0:
        raise ValueError("data set: the first vector is empty (dimension 0)")
    if len(X.chunks[1]) > 1:
        X = X.rechunk({1: -1})
    edges = np.cumsum(X.chunks[0])[:-1]
    if (edges % BLOCK).any():
        moved = sorted({int(round(e / BLOCK)) * BLOCK for e in edges} - {0} - {n})
        moved = [e for e in moved if e < n]
        X = X.rechunk({0: tuple(np.diff([0, *moved, n]).tolist())})
    return X


def subsample(X: Any, init_size: int | None) -> tuple[np.ndarray, int]:
    """``(X[::m], m)``: every m-th vector from the first, m the least step
    that leaves at most ``init_size`` vectors (default 250,000), as a NumPy
    array.  The same vectors for any chunking, so a start computed from
    them is too."""
    limit = INIT_SIZE if init_size is None else init_size
    n = int(X.shape[0])
    m = max(1, -(-n // limit))
    S = X[::m]
    if is_dask_array(S):
        S = _compute(_client(), S)
    S = np.asarray(S, dtype=np.float64)
    bad = ~np.isfinite(S)
    if bad.any():
        # Named as the whole data set would name it.
        i, k = (int(v) for v in np.argwhere(bad)[0])
        raise ValueError(f"data set: vector {i * m} component {k} is not finite ({S[i, k]!r})")
    return S, m


def _compute(client: Any, x: Any) -> Any:
    """x computed on the client's cluster (its futures cancelled when the
    wait is interrupted, Ctrl-C included), or by Dask's default scheduler."""
    import dask

    if client is None:
        return dask.compute(x)[0]
    future = client.compute(x)
    try:
        return future.result()
    except BaseException:
        future.cancel()
        raise


class Pieces:
    """A Dask array of vectors held on the workers for the length of a fit:
    aligned, persisted, and reduced chunk by chunk."""

    def __init__(self, X: Any) -> None:
        self.client = _client()
        X = aligned(X)
        self.n, self.d = (int(s) for s in X.shape)
        if self.n > 2**31 - 1:
            raise ValueError(f"data set: {self.n} vectors; at most 2^31 - 1 are supported")
        self.X = self.client.persist(X) if self.client is not None else X.persist()
        self.chunks = self.X.to_delayed().ravel().tolist()
        self.starts = [0, *np.cumsum(self.X.chunks[0])[:-1].tolist()]
        self.rows = [int(r) for r in self.X.chunks[0]]

    def reduce(self, piece: Callable[..., Any], model: RModelStage, merge: Callable[..., Any], *args: Any) -> Any:
        """merge of piece(checked chunk, model, first, total, *args) over all chunks."""
        import dask

        m = dask.delayed(model)  # one key: each worker receives the model once
        parts = [
            dask.delayed(_checked_piece)(piece, c, m, s, self.n, (r, self.d), *args)
            for c, s, r in zip(self.chunks, self.starts, self.rows)
        ]
        while len(parts) > 1:
            parts = [dask.delayed(merge)(*parts[i : i + _FAN_IN]) for i in range(0, len(parts), _FAN_IN)]
        return _compute(self.client, parts[0])


# ------------------------------------------------------- tasks on the workers


def _require_shape(chunk: Any, first: int, shape: tuple[int, int]) -> None:
    """A chunk as its Dask array declares it.  The function that makes a
    chunk (map_blocks, from_delayed) may give another shape than it
    declared; summed or scored as it came, such a chunk would make a wrong
    result look right, or name its vectors by the wrong rows."""
    got = tuple(getattr(chunk, "shape", ()))
    if got != shape:
        raise ValueError(
            f"data set: the chunk of vectors {first} to {first + shape[0] - 1} came out of shape {got}, "
            f"where the Dask array declares {shape}"
        )


def _checked_piece(piece: Callable[..., Any], chunk: Any, model: RModelStage, first: int, total: int,
                   shape: tuple[int, int], *args: Any) -> Any:
    _require_shape(chunk, first, shape)
    return piece(chunk, model, first, total, *args)


# A piece's sums travel as (num, extra, lengths, parts, flags): the vectors
# summed, what else the pass needs (the k-means pass its cluster counts, an
# array; the E-step its blocks' log-sums, a list of (block, logs)), and the
# exact sums.  Both add up under one merge, + on extra.


def _mixture_piece(chunk: Any, model: RModelStage, first: int, total: int, logs: bool) -> tuple[Any, ...]:
    num, lengths, parts, flags, block_logs = _native.mixture_sums(model, chunk, first, total, logs)
    return num, [(first // BLOCK, block_logs)] if logs else [], lengths, parts, flags


def _codebook_piece(chunk: Any, codebook: RModelStage, first: int, total: int) -> tuple[Any, ...]:
    return tuple(_native.codebook_sums(codebook, chunk, first, total))


def _merge(*pieces: tuple[Any, ...]) -> tuple[Any, ...]:
    num, extra, lengths, parts, flags = pieces[0]
    for p in pieces[1:]:
        lengths, parts, flags = _native.merge_sums(lengths, parts, flags, p[2], p[3], p[4])
        num += p[0]
        extra = extra + p[1]
    return num, extra, lengths, parts, flags


def block_totals(values: np.ndarray) -> np.ndarray:
    """Per block of 2048 consecutive values (a chunk starts at a block
    boundary), their sum in order."""
    v = np.asarray(values, dtype=np.float64)
    pad = -len(v) % BLOCK
    if pad:
        # Adding +0 after the last value changes no sum but a -0 one.
        v = np.concatenate([v, np.zeros(pad)])
    return np.cumsum(v.reshape(-1, BLOCK), axis=1)[:, -1] + 0.0


def exact_total(values: Any) -> float:
    """The blocked sum of a vector of values (a NumPy or Dask array): in
    order within blocks of 2048, the blocks added exactly, rounded once."""
    if is_dask_array(values):
        values = values.rechunk({0: aligned(values[:, None]).chunks[0]})
        totals = values.map_blocks(block_totals, chunks=(tuple(-(-c // BLOCK) for c in values.chunks[0]),))
        totals = _compute(_client(), totals)
    else:
        totals = block_totals(values)
    return math.fsum(totals.tolist())


# --------------------------------------------------------- fits on the client


def em(
    X: Any, start: RModelStage, max_iter: int, tol: float, mean_gain: bool, observe: Any, reg_covar: float = 0.0
) -> tuple[Any, ...]:
    """_native.train's result for a Dask array, summed where the data are."""
    pieces = Pieces(X)

    def estep(model: RModelStage) -> tuple[Any, ...]:
        num, logs, lengths, parts, flags = pieces.reduce(_mixture_piece, model, _merge, not mean_gain)
        block_logs = np.concatenate([a for _, a in sorted(logs, key=lambda s: s[0])]) if logs else None
        return num, lengths, parts, flags, block_logs

    return tuple(_native.train_parts(start, pieces.n, pieces.d, max_iter, tol, mean_gain, observe, estep, reg_covar))


def mixture_sums(X: Any, model: RModelStage) -> tuple[Any, ...]:
    """(num, lengths, parts, flags) of one blocked E-step over a Dask array."""
    num, _, lengths, parts, flags = Pieces(X).reduce(_mixture_piece, model, _merge, False)
    return num, lengths, parts, flags


def kmeans(
    X: Any, codebook: RModelStage, max_iter: int = _native.MAXITERRATION, tol: float = _native.KMEAN_THRESH
) -> tuple[RModelStage, int]:
    """(codebook, passes): k-means from codebook over a Dask array, with blocked sums."""
    pieces = Pieces(X)
    return _native.kmeans_blocked(
        codebook,
        pieces.n,
        pieces.d,
        None,
        lambda cb: pieces.reduce(_codebook_piece, cb, _merge),
        max_iter,
        tol,
    )


def map_vectors(X: Any, fn: Callable[[np.ndarray, int, int], np.ndarray], dtype: Any, columns: int | None) -> Any:
    """A lazy Dask array of fn(chunk, first, total) applied to every chunk of
    vectors (first: the chunk's first vector in the whole, of total): one
    value per vector (columns None) or a row of ``columns`` values."""
    if X.ndim != 2:
        raise ValueError(f"data set must be 2-dimensional (vectors x components), got shape {X.shape}")
    require_known_chunks(X)
    if len(X.chunks[1]) > 1:
        X = X.rechunk({1: -1})
    total, width = (int(s) for s in X.shape)

    def on_chunk(chunk: np.ndarray, block_info: Any = None) -> np.ndarray:
        first, end = block_info[0]["array-location"][0]
        _require_shape(chunk, first, (end - first, width))
        return fn(chunk, first, total)

    if columns is None:
        # One column, then dropped: map_blocks' own drop_axis would first
        # join each row of chunks along the components, where a chunk of
        # the wrong shape fails inside Dask before it can be named.
        def one_column(chunk: np.ndarray, block_info: Any = None) -> np.ndarray:
            return on_chunk(chunk, block_info)[:, None]

        return X.map_blocks(one_column, chunks=(X.chunks[0], (1,)), dtype=dtype)[:, 0]
    return X.map_blocks(on_chunk, chunks=(X.chunks[0], (columns,)), dtype=dtype)
