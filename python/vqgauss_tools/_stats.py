"""Sufficient statistics of a data set under a mixture, and EM's M-step
from them: the pieces of an EM iteration that can be computed on parts of
the data (chunks, files, machines) and combined.

``m_step(stats(model, X))`` is exactly the model that one iteration of
:func:`vqgauss_tools.em` from ``model`` gives, bit for bit: both run the
same E-step and the same M-step.
"""

from __future__ import annotations

import math
import numbers
import warnings
from dataclasses import dataclass
from typing import Any, NamedTuple

import numpy as np
from vqgauss import RModelStage

from . import _checks, _dask, _native, _warnings
from ._api import _collapses, _require_model, _sums, score_samples

__all__ = ["MStepResult", "Stats", "m_step", "stats"]


@dataclass(frozen=True, eq=False)
class Stats:
    """Posterior-weighted sums of a data set under a K-component mixture in
    D dimensions, as EM's E-step forms them (vectors summed in data order).

    Stats of parts of a data set add with ``+`` (and ``sum()``) into the
    stats of the whole, to rounding; they pickle, so workers can send them.
    """

    n: np.ndarray
    """(K,) per component, the sum of its posteriors (times the weights)."""
    first: np.ndarray
    """(K, D) per component, the posterior-weighted sum of the vectors."""
    second: np.ndarray
    """(K, D) per component, the posterior-weighted sum of their squares."""
    count: float
    """The number of vectors (their total weight, when weighted)."""
    loglik: float
    """The sum of the vectors' natural-log densities (the true densities,
    (D/2) ln 2 pi included, as EM's E-step computes them; each times its
    weight).  ``loglik / count`` is the mean log-likelihood that
    ``GaussianMixture.lower_bound_`` reports.  A vector at the E-step's
    floor (see ``floored``) enters with its exact log-density, as
    :func:`score_samples` gives it."""
    floored: float = 0.0
    """The vectors (their total weight, when weighted) whose log-density,
    without the normal constant, lies below the E-step's floor of -5e9 (as
    far from every component as some 10^5 deviations): the E-step gives
    them no posterior, so ``n`` sums to about ``count - floored``."""

    def __post_init__(self) -> None:
        for name, value in _checked(self.__dict__).items():
            object.__setattr__(self, name, value)

    def __setstate__(self, state: dict[str, Any]) -> None:
        # A pickle comes from another process or machine: its fields are
        # checked as the constructor checks them.
        if not isinstance(state, dict) or not _FIELDS - {"floored"} <= set(state) <= _FIELDS:
            raise ValueError(f"Stats: a pickled state must hold the fields {', '.join(sorted(_FIELDS))}")
        for name, value in _checked({"floored": 0.0, **state}).items():
            object.__setattr__(self, name, value)

    def __add__(self, other: Stats) -> Stats:
        if not isinstance(other, Stats):
            return NotImplemented
        if self.first.shape != other.first.shape:
            raise ValueError(
                f"stats of different models: (K, D) = {self.first.shape} and {other.first.shape}"
            )
        return Stats(
            self.n + other.n,
            self.first + other.first,
            self.second + other.second,
            self.count + other.count,
            self.loglik + other.loglik,
            self.floored + other.floored,
        )

    def __radd__(self, other: Any) -> Stats:
        # sum() starts from 0
        if isinstance(other, int) and other == 0:
            return self
        return NotImplemented


_FIELDS = {"n", "first", "second", "count", "loglik", "floored"}


def _sums_array(value: object, name: str) -> np.ndarray:
    a = np.asarray(value)
    if a.dtype.kind not in "iuf":
        raise TypeError(f"Stats: {name} must hold real numbers, got dtype {a.dtype}")
    return a.astype(np.float64)


def _number(value: object, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"Stats: {name} must be a real number, got {type(value).__name__}")
    try:
        return float(value)
    except OverflowError:
        raise ValueError(f"Stats: {name} is an int too large for a float") from None


def _checked(fields: dict[str, Any]) -> dict[str, Any]:
    """The fields as float64 arrays and numbers, or a short error naming the
    first that no finite data could have summed to: the M-step would turn
    it into infinite deviations or silently dropped components."""
    n, first, second = (_sums_array(fields[f], f) for f in ("n", "first", "second"))
    if n.ndim != 1 or first.ndim != 2 or first.shape != second.shape or first.shape[0] != n.shape[0]:
        raise ValueError(
            f"Stats: n must be (K,) and first, second (K, D); got {n.shape}, {first.shape} and {second.shape}"
        )
    for name, a, signed in (("n", n, False), ("first", first, True), ("second", second, False)):
        bad = ~np.isfinite(a) if signed else ~(np.isfinite(a) & (a >= 0))
        if bad.any():
            at = tuple(int(i) for i in np.argwhere(bad)[0])
            rule = "finite" if signed else "finite and not negative"
            raise ValueError(f"Stats: {name}[{', '.join(map(str, at))}] is {float(a[at])!r}, must be {rule}")
    count = _number(fields["count"], "count")
    if not (count == 0 or _checks.SMALLEST_NORMAL <= count < math.inf):
        raise ValueError(f"Stats: count is {count!r}, must be 0 or a finite positive float that is not subnormal")
    loglik = _number(fields["loglik"], "loglik")
    if not math.isfinite(loglik):
        raise ValueError(f"Stats: loglik is {loglik!r}, must be finite")
    floored = _number(fields["floored"], "floored")
    if not 0 <= floored <= count:
        raise ValueError(f"Stats: floored is {floored!r}, must lie between 0 and count")
    # Each vector's posteriors sum to 1 (times its weight), so the posterior
    # masses add up to at most count, to rounding; more would give weights
    # above 1.  The slack covers the rounding of millions of posteriors.
    mass = math.fsum(n.tolist())
    if not mass <= count * (1 + 1e-6):
        raise ValueError(
            f"Stats: n sums to {mass!r}, more than count ({count!r}): each vector's posteriors sum to 1, "
            "so the masses cannot exceed the vectors counted"
        )
    # An unweighted count stays an int, as stats() gives it.
    kept = int(fields["count"]) if isinstance(fields["count"], numbers.Integral) else count
    return {"n": n, "first": first, "second": second, "count": kept, "loglik": loglik, "floored": floored}


def stats(model: RModelStage, X: Any, *, sample_weight: Any = None, sums: Any = None) -> Stats:
    """The sufficient statistics of ``X`` under the mixture ``model``: one
    E-step of :func:`vqgauss_tools.em`, exactly.

    ``sample_weight`` (N non-negative numbers; ordered sums only) multiplies
    each vector's posteriors and its log-density.  Posteriors are those of
    EM's E-step (they agree with :func:`predict_proba`'s to about 1e-7).
    ``sums`` as in :func:`vqgauss_tools.em`: with ``"blocked"`` (the
    default for a Dask array, which is then summed on its workers) the
    stats are those of an E-step with blocked sums, the same for any
    chunking.
    """
    _require_model(model)
    blocked = _sums(sums, X)
    weights = _checks.sample_weight(sample_weight)
    if blocked:
        if weights is not None:
            raise ValueError("sample_weight is not supported with sums='blocked' (nor for Dask arrays)")
        if _dask.is_dask_array(X):
            X = _dask.aligned(X)
            num, lengths, parts, flags = _dask.mixture_sums(X, model)
        else:
            num, lengths, parts, flags, _ = _native.mixture_sums(model, X, 0, -1, False)
        D = len(model.Mean[0]) if model.Cls else int(X.shape[1])
        n, first, second, count, loglik, _, floored = _native.mixture_totals(
            model.Cls, D, num, lengths, parts, flags
        )
        _name_unscored(model, X, loglik)
        return Stats(n, first, second, int(count), loglik, floored)
    n, first, second, count, loglik, _, floored = _native.stats(model, X, weights)
    _name_unscored(model, X, loglik)
    return Stats(n, first, second, int(count) if weights is None else count, loglik, floored)


def _name_unscored(model: RModelStage, X: Any, loglik: float) -> None:
    """A log-likelihood that is no number comes from a vector whose
    log-density overflows: scored alone, the data name it."""
    if math.isnan(loglik):
        scored = score_samples(model, X)
        if _dask.is_dask_array(scored):
            scored.compute()


def first_moment_stats(model: RModelStage, X: Any, *, sample_weight: Any = None) -> Stats:
    """:func:`stats` with ``second`` left at 0, for an adaptation of weights
    and means, which never reads it: n and first are the same bits, at
    less cost.  Dask arrays take :func:`stats` whole."""
    if _dask.is_dask_array(X):
        return stats(model, X, sample_weight=sample_weight)
    _require_model(model)
    weights = _checks.sample_weight(sample_weight)
    n, first, second, count, loglik, _, floored = _native.stats(model, X, weights, False)
    _name_unscored(model, X, loglik)
    return Stats(n, first, second, int(count) if weights is None else count, loglik, floored)


class MStepResult(NamedTuple):
    """What :func:`m_step` returns."""

    model: RModelStage
    """The re-estimated mixture."""
    kept: np.ndarray
    """The components of the stats that it keeps, in order."""


def m_step(s: Stats, *, reg_covar: float = 0.0) -> MStepResult:
    """EM's M-step from statistics: weights ``n / count``, means
    ``first / n``, deviations ``sqrt(second / n - mean**2 + reg_covar)``
    and their logs, dropping (as EM does) every component whose deviation
    is 1e-7 or less in some dimension, or that has no weight.

    Raises ValueError when no component is left.
    """
    if not isinstance(s, Stats):
        raise TypeError(f"m_step needs a Stats, got {type(s).__name__}")
    model, kept, drops = _native.m_step(s.n, s.first, s.second, float(s.count), _checks.reg_covar(reg_covar))
    _require_finite(s, model, kept, drops)
    if model.Cls == 0:
        raise ValueError(_collapses(drops, "m_step: no component is left"))
    if s.floored > 0:
        warnings.warn(_warnings.far_vectors(s.floored, s.count), _warnings.FarVectorsWarning, stacklevel=2)
    return MStepResult(model, kept)


def _require_finite(s: Stats, model: RModelStage, kept: np.ndarray, drops: list[Any]) -> None:
    """Fields that are each finite can still divide to no float (a tiny n
    under large sums): such a component is neither a model nor a collapse."""
    for comp, dim, _, _, mean in drops:
        if s.n[comp] > 0 and not math.isfinite(mean):
            raise ValueError(
                f"m_step: component {comp} comes to a mean of {mean!r} in dimension {dim}, not finite: "
                "first / n overflows, so these are not the sums of finite data"
            )
    for j, comp in enumerate(kept.tolist()):
        for what, row in (("weight", [model.lnGaussPrb[j]]), ("mean", model.Mean[j]), ("deviation", model.Var[j])):
            if not all(math.isfinite(v) for v in row):
                raise ValueError(
                    f"m_step: component {comp} comes to a {what} that is not finite: the sums overflow on "
                    "division, so these are not the sums of finite data"
                )
