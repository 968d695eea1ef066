"""Scoring, assignment and EM on vqgauss models, with NumPy arrays out.

Data sets are whatever vqgauss accepts (2-D float arrays, lists of lists of
numbers, other sequences of sequences); only the first vector's length
counts, as in vqgauss.  Models are ``vqgauss.RModelStage`` records; a model
given to these functions must have rows exactly as long as the data's
vectors, positive finite deviations and finite log-weights.
"""

from __future__ import annotations

import contextlib
import math
import numbers
import warnings
from collections.abc import Callable, Iterator
from typing import Any, Literal, NamedTuple

import numpy as np
from vqgauss import RModelStage

from . import _checks, _dask, _native, _warnings

__all__ = [
    "EMProgress",
    "EMResult",
    "assign",
    "em",
    "get_num_threads",
    "max_threads",
    "predict",
    "predict_proba",
    "score_samples",
    "seed",
    "set_num_threads",
    "threads",
]

# EM_Alg's own stop threshold and scikit-learn's default one.
_EM_ALG_TOL: float = _native.EM_THRESH
_MEAN_TOL = 1e-3


def _require_model(model: object, name: str = "model") -> None:
    if not isinstance(model, RModelStage):
        raise TypeError(f"{name} must be a vqgauss.RModelStage, got {type(model).__name__}")


_INT_MAX = 2**31 - 1


def _require_int(value: object, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}")
    return int(value)


def _require_count(value: object, name: str, high: int = _INT_MAX) -> int:
    """An int from 1 to ``high`` (by default the largest C int)."""
    n = _require_int(value, name)
    if not 1 <= n <= high:
        raise ValueError(f"{name} must be between 1 and {high}, got {n}")
    return n


def _require_tol(value: object, name: str = "tol") -> float:
    """A real number, finite and not negative, as a float."""
    return _checks.non_negative(value, name)


def _require_choice(value: object, name: str, choices: tuple[str, ...]) -> str:
    if not isinstance(value, str) or value not in choices:
        shown = repr(value) if isinstance(value, (str, numbers.Number)) else type(value).__name__
        raise ValueError(f"{name} must be {' or '.join(map(repr, choices))}, got {shown[:80]}")
    return value


def _stops(answer: object) -> bool:
    """The callback rule: False or NumPy's False ends the run; anything else
    (None included) lets it go on.  Other values are not tested for truth,
    so that an array or a number never ends a run by accident."""
    return answer is False or (isinstance(answer, np.bool_) and not answer)


def _sums(sums: object, X: object) -> bool:
    """True for blocked sums: ``sums`` as given, or by default blocked for a
    Dask array and ordered for data in memory."""
    dask = _dask.is_dask_array(X)
    if sums is None:
        return dask
    _require_choice(sums, "sums", ("ordered", "blocked"))
    if dask and sums == "ordered":
        raise ValueError(
            "sums='ordered' needs the whole data set in one process, in data order; a Dask array is summed "
            "in blocks (sums='blocked', the default for Dask arrays)"
        )
    return sums == "blocked"


def score_samples(model: RModelStage, X: Any) -> Any:
    """Each vector's natural-log density under the mixture ``model``.

    The true density, the (D/2) ln 2 pi term included, by a double-precision
    log-sum-exp over the components; shape (N,).  Classify by the sum of
    these (``score_samples(m, X).sum()``), not by ``Likelihood``, which is the
    log of the summed densities.  For a Dask array, a lazy Dask array.
    """
    _require_model(model)
    if _dask.is_dask_array(X):
        return _dask.map_vectors(
            X, lambda c, first, total: _native.score_samples(model, c, False, first, total)[0], np.float64, None
        )
    log_density, _ = _native.score_samples(model, X, False)
    return log_density


def predict_proba(model: RModelStage, X: Any) -> Any:
    """Posterior probability of every component for every vector, shape
    (N, Cls); for a Dask array, a lazy Dask array."""
    _require_model(model)
    if _dask.is_dask_array(X):
        return _dask.map_vectors(
            X, lambda c, first, total: _native.score_samples(model, c, True, first, total)[1], np.float64, model.Cls
        )
    _, posteriors = _native.score_samples(model, X, True)
    assert posteriors is not None
    return posteriors


def predict(model: RModelStage, X: Any) -> Any:
    """Each vector's most probable component (the first among equals), shape
    (N,); for a Dask array, a lazy Dask array."""
    if _dask.is_dask_array(X):
        _require_model(model)
        return _dask.map_vectors(
            X,
            lambda c, first, total: np.argmax(_native.score_samples(model, c, True, first, total)[1], axis=1),
            np.intp,
            None,
        )
    return np.argmax(predict_proba(model, X), axis=1)


def assign(codebook: RModelStage, X: Any) -> tuple[Any, Any]:
    """``(labels, distances)``: each vector's nearest centre of ``codebook``
    (its ``Mean`` rows) exactly as a k-means pass assigns it, the first of
    equally near centres, and the Euclidean distance to it.  Labels are
    int32, as scikit-learn's k-means gives them.  For a Dask array, two lazy
    Dask arrays.
    """
    _require_model(codebook, "codebook")
    if _dask.is_dask_array(X):
        labels = _dask.map_vectors(
            X, lambda c, first, total: _native.assign(codebook, c, first, total)[0], np.int32, None
        )
        distances = _dask.map_vectors(
            X, lambda c, first, total: _native.assign(codebook, c, first, total)[1], np.float64, None
        )
        return labels, distances
    return _native.assign(codebook, X)


class EMResult(NamedTuple):
    """What :func:`em` returns."""

    model: RModelStage
    """The model of the last M-step."""
    n_iter: int
    """Iterations run."""
    converged: bool
    """Whether the stop rule ended the run (False at ``max_iter`` or when the
    callback stopped it)."""
    history: np.ndarray
    """Per scored iteration: the mean per-vector log-likelihood (stop="mean";
    the true one, as :func:`score_samples` gives it, even for vectors below
    the E-step's floor, which the stop rule counts at the floor) or the data
    score, the log of the summed densities as ``Likelihood`` gives it
    (stop="em_alg").  Each is the
    score of the model that entered that iteration.  Iterations that drop a
    component are not scored."""
    kept: np.ndarray
    """The indices, in ``start``, of the components of ``model``, in order:
    ``model``'s component ``i`` grew from ``start``'s component ``kept[i]``."""


class EMProgress(NamedTuple):
    """What the callback of :func:`em` sees after every iteration."""

    iteration: int
    """Iterations done, from 1."""
    n_components: int
    """Components of the model just re-estimated."""
    scored: bool
    """False when the iteration dropped a component (and so was not scored)."""
    data_score: float
    """The log of the summed densities of the model that entered the
    iteration, as ``Likelihood`` gives it."""
    mean_log_likelihood: float
    """That model's mean per-vector log-likelihood."""


def em(
    X: Any,
    start: RModelStage,
    *,
    max_iter: int = 100,
    tol: float | None = None,
    stop: Literal["mean", "em_alg"] = "mean",
    reg_covar: float = 0.0,
    sample_weight: Any = None,
    callback: Callable[[EMProgress], object] | None = None,
    sums: Literal["ordered", "blocked"] | None = None,
) -> EMResult:
    """EM iterations from ``start`` with ``EM_Alg``'s E-step, M-step and
    drop rule (a component whose deviation falls to 1e-7 or less in some
    dimension is dropped).

    ``reg_covar`` is added to every variance at each M-step (deviation =
    sqrt(variance + reg_covar), scikit-learn's meaning), so that no
    component with weight collapses; 0 keeps ``EM_Alg``'s arithmetic.
    ``sample_weight`` (N non-negative numbers; ordered sums only) weighs
    each vector's posteriors and its share of the score; integer weights
    agree with repeating the vectors, to rounding.

    ``stop="mean"`` ends the run when the mean per-vector log-likelihood
    gains at most ``tol`` (default 1e-3, scikit-learn's rule and default;
    a vector so far from every component that its log-density lies below
    the E-step's floor of -5e9 gets no posterior and counts at the floor
    there, while ``history`` holds the true mean, as :func:`score_samples`
    gives it; such vectors raise a :class:`FarVectorsWarning`);
    ``stop="em_alg"`` when the data score gains at most ``tol`` (default
    1e-4), ``EM_Alg``'s own rule: with ``max_iter=200`` and ``EM_Alg``'s own
    start it returns ``EM_Alg``'s model bit for bit.  ``callback``, when
    given, is called with an :class:`EMProgress` after every iteration;
    returning ``False`` (or NumPy's ``False``) ends the run there (not
    converged), any other value (``None`` included) lets it go on, and an
    exception it raises ends the run and reaches the caller.  Runs without the
    interpreter lock and stops on Ctrl-C.

    ``sums`` says how every sum over the vectors is taken (posterior mass,
    first and second moments, the scores).  ``"ordered"`` (the default for
    data in memory): over all vectors in data order, as ``EM_Alg`` does.
    ``"blocked"`` (the default, and the only mode, for a Dask array): in data
    order within fixed blocks of 2048 consecutive vectors counted from the
    first, the block sums then added exactly and rounded once to nearest;
    ``stop="em_alg"``'s score log-adds the blocks' log-sums in block order.
    Blocked sums run in parallel across blocks, and give the same bits for
    any chunking of the data, any number of threads or Dask workers and any
    order in which partial sums arrive; they agree with ordered sums to
    rounding.  A Dask array is trained where its chunks are, on the current
    ``dask.distributed`` client or Dask's default scheduler: each iteration
    ships the model out and exact partial sums back.

    Raises ValueError when training loses every component, naming the
    components and dimensions that collapsed.
    """
    _require_model(start, "start")
    blocked = _sums(sums, X)
    _require_choice(stop, "stop", ("mean", "em_alg"))
    max_iter = _require_count(max_iter, "max_iter")
    if tol is None:
        tol = _MEAN_TOL if stop == "mean" else _EM_ALG_TOL
    tol = _require_tol(tol)
    observe = None
    if callback is not None:
        if not callable(callback):
            raise TypeError(f"callback must be callable or None, got {type(callback).__name__}")

        def observe(it: int, cls: int, scored: bool, score: float, mean: float) -> bool:
            return not _stops(callback(EMProgress(it, cls, scored, score, mean)))

    reg = _checks.reg_covar(reg_covar)
    weights = _checks.sample_weight(sample_weight)
    if weights is not None and blocked:
        raise ValueError("sample_weight is not supported with sums='blocked' (nor for Dask arrays)")
    if _dask.is_dask_array(X):
        run = _dask.em(X, start, max_iter, tol, stop == "mean", observe, reg)
    else:
        run = _native.train(X, start, max_iter, tol, stop == "mean", observe, blocked, reg, weights)
    model, n_iter, converged, history, kept, drops, floored = run
    if model.Cls == 0:
        raise ValueError(_collapses(drops, "em: training lost every component"))
    if floored > 0:
        count = float(len(X)) if weights is None else math.fsum(weights.tolist())
        warnings.warn(_warnings.far_vectors(floored, count), _warnings.FarVectorsWarning, stacklevel=2)
    return EMResult(model, n_iter, converged, history, kept)


def _collapses(drops: list[tuple[int, int, int, float, float]], head: str) -> str:
    """``head`` and what the components dropped had come to, and what to do
    about it, in under 300 characters: as many drops as fit are named."""
    tail = ": a deviation of 1e-7 or less drops a component; reg_covar=1e-6 keeps them"
    shown: list[str] = []
    for comp, dim, it, dev, mean in drops:
        if mean != mean:  # 0 / 0: no posterior mass at all
            text = f"component {comp} kept no weight (iteration {it})"
        else:
            # A NaN deviation beside a finite mean is a variance that
            # rounding took below 0.
            text = (
                f"component {comp} narrowed to a deviation of {dev if dev == dev else 0.0:.3g} around {mean:.4g} "
                f"in dimension {dim} (iteration {it})"
            )
        more = f"; and {len(drops) - len(shown) - 1} more" if len(shown) + 1 < len(drops) else ""
        if shown and len(head) + len("; ".join([*shown, text])) + len(more) + len(tail) + 3 > 299:
            break
        shown.append(text)
    if not shown:
        return head + tail
    more = f"; and {len(drops) - len(shown)} more" if len(shown) < len(drops) else ""
    return f"{head} ({'; '.join(shown)}{more}){tail}"


def seed(n: int) -> None:
    """Seeds the C library's generator (``srand(n)``) that ``RandomInitPoint``
    draws from, for 0 <= n < 2**32."""
    n = _require_int(n, "n")
    if not 0 <= n < 2**32:
        raise ValueError(f"seed must lie in [0, 2**32), got {n}")
    _native.seed(n)


def get_num_threads() -> int:
    """Threads each parallel loop uses (vqgauss's and this package's alike)."""
    return _native.get_num_threads()


def max_threads() -> int:
    """The most threads a loop may use: 4 per core.  More would only wait for
    the cores, each with a stack of its own."""
    return _native.max_threads()


def set_num_threads(n: int | None) -> None:
    """Sets the threads each parallel loop uses, for the whole process;
    ``None`` restores the default (``VQGAUSS_NUM_THREADS`` when set to a
    positive number, else the number of cores).  Results do not depend on it.

    ``n`` runs from 1 to :func:`max_threads` (4 per core); a larger
    ``VQGAUSS_NUM_THREADS`` is capped there.  When the system refuses to
    start that many threads (a process or memory limit), a call runs on
    those it could start, at worst on the calling thread alone, with the
    same results.
    """
    if n is None:
        _native.set_num_threads(0)
        return
    n = _require_int(n, "n")
    if n < 1:
        raise ValueError(f"the number of threads must be at least 1 (or None for the default), got {n}")
    if n > max_threads():
        raise ValueError(
            f"the number of threads must be at most {max_threads()} ({_native.MAX_THREADS_PER_CORE} per core on this "
            f"machine), got {n}"
        )
    _native.set_num_threads(n)


@contextlib.contextmanager
def threads(n: int | None) -> Iterator[None]:
    """``with threads(1): ...`` runs the block with ``n`` threads per loop and
    then restores the count that was in force (as threadpoolctl's limits do)."""
    before = get_num_threads()
    set_num_threads(n)
    try:
        yield
    finally:
        _native.set_num_threads(before)
