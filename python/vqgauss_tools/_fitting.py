"""How the estimators start a fit and report on it: the starts of ``n_init``
restarts, the codebook that ``init`` names, starts from given parameters,
clusters and k-means weighted by ``sample_weight``, and progress lines on
standard output.

Needs scikit-learn only for the k-means++ seeding, imported when used.
"""

from __future__ import annotations

import numbers
import sys
import warnings
from collections.abc import Callable
from typing import Any

import numpy as np
from vqgauss import RModelStage

from . import _checks, _native
from ._io import from_arrays, to_arrays
from ._warnings import ComponentCountWarning, StartWarning

# EM_Alg's drop rule: a deviation at or below this collapses its component.
DEV_FLOOR: float = _native.DEV_FLOOR
# K-means' own stop: passes, and the movement of the centres (the sum of the
# distances between matched old and new centres) at or below which it ends.
KMEANS_MAX_ITER: int = _native.MAXITERRATION
KMEANS_TOL: float = _native.KMEAN_THRESH

_LBG_NEEDS = (
    "the splitting codebook (init='lbg') needs at least 12 vectors per {what}: "
    "{n} vectors for {k} {what}s; use init='kmeans++' or 'random', or fewer {what}s"
)
_LBG_REPLACED = (
    "the splitting codebook (init='lbg') needs at least 12 vectors per {what}: {n} vectors for {k} {what}s; "
    "this fit starts from k-means++ (seeded by random_state) instead. Pass init='kmeans++' to ask for that "
    "start, or fit fewer {what}s"
)


def say(verbose: int, text: str) -> None:
    """A progress line on standard output (where scikit-learn prints its
    own), when verbose."""
    if verbose:
        print(text, file=sys.stdout, flush=True)


def growth(verbose: int, k: int, what: str) -> Callable[[int], None] | None:
    """What the splitting driver calls as its codebook grows, when verbose."""
    if not verbose:
        return None
    return lambda n: say(verbose, f"  codebook: {n} {what}s of {k}")


def lbg_reliable(n: int, k: int) -> bool:
    # The splitting driver's own rule (at least 12 vectors per cluster),
    # checked here so that a refusal is an error rather than the driver's
    # two lines on standard output.
    return k <= n and bool(_native.lbg_reliable(n, k))


def n_init(value: Any, init: Any) -> int:
    """``n_init`` checked: a positive int, or "auto" as KMeans has it (10
    starts for init="random", whose draws are poor alone, 1 otherwise)."""
    if isinstance(value, str) and value == "auto":
        return 10 if isinstance(init, str) and init == "random" else 1
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        shown = repr(value) if isinstance(value, (str, numbers.Number)) else type(value).__name__
        raise TypeError(f"n_init must be a positive int or 'auto', got {shown[:80]}")
    if value < 1:
        raise ValueError(f"n_init must be at least 1, got {int(value)}")
    return int(value)


def usable(init: Any, n: int, k: int, what: str, stacklevel: int = 3) -> Any:
    """The init a fit of k clusters on n vectors uses: ``init`` itself, or
    k-means++ when the splitting codebook cannot support k clusters (fewer
    than 12 vectors each), with a :class:`StartWarning` that says so.  Any
    start that k-means can refine fits k <= n clusters, and such a fit is
    worth more to the caller than a refusal (scikit-learn fits them too)."""
    if isinstance(init, str) and init == "lbg" and not lbg_reliable(n, k):
        warnings.warn(_LBG_REPLACED.format(n=n, k=k, what=what), StartWarning, stacklevel=stacklevel)
        return "kmeans++"
    return init


def restarts(init: Any, n_init: int) -> list[Any]:
    """The init of each of ``n_init`` starts.  "random" and "kmeans++" draw
    anew from the one random state each time; the splitting codebook is
    deterministic, so repeating it would only repeat its fit: it is the
    first start, and k-means++ draws the others (KMeans's default start), so
    that restarts can escape the codebook's optimum."""
    if isinstance(init, str) and init == "lbg":
        return ["lbg"] + ["kmeans++"] * (n_init - 1)
    return [init] * n_init


def one_start(n_init: int, given: str, who: str, stacklevel: int = 3) -> int:
    """1, with a warning when ``n_init`` asked for more: a start given by
    the caller is used once, as KMeans uses given centres once."""
    if n_init > 1:
        warnings.warn(
            f"{given} given: {who} fits from it once, not n_init={n_init} times (the same start "
            "gives the same fit)",
            RuntimeWarning,
            stacklevel=stacklevel,
        )
    return 1


def codebook(
    X: np.ndarray,
    k: int,
    init: Any,
    rng: np.random.RandomState,
    what: str,
    *,
    max_iter: int = KMEANS_MAX_ITER,
    tol: float = KMEANS_TOL,
    grown: Callable[[int], None] | None = None,
) -> tuple[RModelStage, int]:
    """``(codebook, passes)``: the refined codebook that init names, a
    complete model (weights, means, deviations of its clusters) as k-means
    leaves it, and the passes of its last k-means."""
    n = int(X.shape[0])
    if isinstance(init, RModelStage):
        if init.Cls != k:
            raise ValueError(f"init: the model has Cls = {init.Cls}, but {k} {what}s were asked for")
        return _native.kmeans_run(X, init, max_iter, tol)
    if init == "lbg":
        if not lbg_reliable(n, k):
            raise ValueError(_LBG_NEEDS.format(n=n, k=k, what=what))
        cb, passes = _native.lbg_run(X, k, grown, max_iter, tol)
        if cb.Cls < k:
            # Not only data with too few distinct vectors: in few dimensions
            # a split shifts the boundaries around it until a cluster
            # elsewhere falls below the drop threshold, and no split grows.
            warnings.warn(
                f"the splitting codebook stopped at {cb.Cls} of {k} {what}s, as k-means undid every split it "
                "tried (in few dimensions this can happen far short of the request); init='kmeans++' starts "
                "from the full count",
                ComponentCountWarning,
                stacklevel=3,
            )
        # One cluster comes back as its centre alone; k-means completes it
        # with the set's deviations (one re-estimation pass, as EM_Alg does).
        return _native.kmeans_run(X, cb, max_iter, tol) if cb.Cls == 1 and not cb.Var else (cb, passes)
    if init == "random":
        cb = _native.random_codebook(X, k, int(rng.randint(np.iinfo(np.int32).max)))
    elif init == "kmeans++":
        from sklearn.cluster import kmeans_plusplus

        centres, _ = kmeans_plusplus(X, k, random_state=rng)
        cb = RModelStage()
        cb.Cls = k
        cb.Mean = centres.tolist()
    else:
        raise ValueError(f"init must be 'lbg', 'random', 'kmeans++' or a vqgauss.RModelStage, got {init!r}")
    return _native.kmeans_run(X, cb, max_iter, tol)


def complete(model: RModelStage) -> bool:
    K = model.Cls
    return len(model.lnGaussPrb) >= K and len(model.Var) >= K and len(model.lnVar) >= K


def drop_collapsed(model: RModelStage) -> RModelStage:
    """The components whose deviation exceeds 1e-7 in every dimension, as
    EM_Alg keeps them before its first E-step."""
    keep = [j for j in range(model.Cls) if all(d > DEV_FLOOR for d in model.Var[j])]
    if len(keep) == model.Cls:
        return model
    out = RModelStage()
    out.Flag, out.Cls = True, len(keep)
    out.indexCmp, out.indexCls, out.maxVar = model.indexCmp, model.indexCls, model.maxVar
    out.lnGaussPrb = [model.lnGaussPrb[j] for j in keep]
    out.Mean = [model.Mean[j] for j in keep]
    out.Var = [model.Var[j] for j in keep]
    out.lnVar = [model.lnVar[j] for j in keep]
    return out


def floored(model: RModelStage, reg_covar: float) -> RModelStage:
    """The model with ``reg_covar`` added to every variance (a start for EM
    with that floor: no cluster that is constant in some dimension is lost)."""
    weights, means, deviations = to_arrays(model)
    return from_arrays(weights, means, np.sqrt(deviations**2 + reg_covar))


def _codebook_of(centres: np.ndarray) -> RModelStage:
    cb = RModelStage()
    cb.Cls = int(centres.shape[0])
    cb.Mean = centres.tolist()
    return cb


def _cluster_sums(
    X: np.ndarray, w: np.ndarray, labels: np.ndarray, K: int
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Per cluster: total weight, weighted sum of the vectors and of their squares."""
    n = np.bincount(labels, weights=w, minlength=K)
    with np.errstate(over="ignore", invalid="ignore"):
        wx = w[:, None] * X
    s1 = np.stack([np.bincount(labels, weights=wx[:, d], minlength=K) for d in range(X.shape[1])], axis=1)
    with np.errstate(over="ignore", invalid="ignore"):
        s2 = np.stack(
            [np.bincount(labels, weights=wx[:, d] * X[:, d], minlength=K) for d in range(X.shape[1])], axis=1
        )
    _checks.finite_weighted_sums(n, s1, s2)
    return n, s1.reshape(K, X.shape[1]), s2.reshape(K, X.shape[1])


def hard_clusters(X: np.ndarray, w: np.ndarray | None, centres: np.ndarray, reg_covar: float) -> RModelStage:
    """A start from centres: each vector joins its nearest centre, and the
    clusters' (weighted) shares, means and deviations, ``reg_covar`` added
    to the variances, make the components.  Clusters without weight are left
    out; without a floor, so are clusters that are constant in some
    dimension (EM_Alg's drop rule)."""
    weights = np.ones(X.shape[0]) if w is None else w
    labels, _ = _native.assign(_codebook_of(centres), X)
    n, s1, s2 = _cluster_sums(X, weights, labels, centres.shape[0])
    keep = n > 0
    n, s1, s2 = n[keep], s1[keep], s2[keep]
    means = s1 / n[:, None]
    deviations = np.sqrt(np.maximum(s2 / n[:, None] - means * means, 0.0) + reg_covar)
    alive = (deviations > DEV_FLOOR).all(axis=1)
    if not alive.any():
        raise ValueError(
            "every starting cluster is constant in some dimension (all its vectors agree there), at which EM "
            "drops a component; a variance floor keeps them (reg_covar=1e-6, the default), or use fewer components"
        )
    return from_arrays(n[alive] / n[alive].sum(), means[alive], deviations[alive])


def weighted_kmeans(
    X: np.ndarray, w: np.ndarray, centres: np.ndarray, max_iter: int, tol: float
) -> tuple[RModelStage, int]:
    """``(codebook, passes)``: k-means with weighted vectors from the given
    centres, with k-means' own rules: each pass assigns every vector to its
    nearest centre, drops clusters of less than a tenth of an even share of
    the weight, and re-estimates the others (shares, means, deviations);
    passes end when the centres move by no more than ``tol``."""
    passes = 0
    while True:
        K = centres.shape[0]
        labels, _ = _native.assign(_codebook_of(centres), X)
        n, s1, s2 = _cluster_sums(X, w, labels, K)
        keep = (n > 0) & ~(n < _native.drop_threshold(float(w.sum()), K))
        n, s1, s2 = n[keep], s1[keep], s2[keep]
        means = s1 / n[:, None]
        deviations = np.sqrt(np.maximum(s2 / n[:, None] - means * means, 0.0))
        # The core's own measure of the movement, so that the run stops where
        # k-means would.
        moved = _native.centre_movement(centres, means)
        centres = means
        passes += 1
        if not moved > tol or passes >= max_iter:
            break
    with np.errstate(divide="ignore"):
        model = RModelStage()
        model.Flag, model.Cls = True, int(n.shape[0])
        model.lnGaussPrb = np.log(n / n.sum()).tolist()
        model.Mean, model.Var = means.tolist(), deviations.tolist()
        model.lnVar = np.log(deviations).tolist()
    return model, passes


def sample_weight(value: Any, n: int) -> np.ndarray | None:
    """``fit``'s sample_weight checked against the n vectors."""
    w = _checks.sample_weight(value)
    if w is not None and w.shape[0] != n:
        raise ValueError(f"sample_weight must hold one weight per vector: {w.shape[0]} weights for {n} vectors")
    return w


def given(value: Any, name: str, shape: tuple[int, ...]) -> np.ndarray | None:
    """An initial parameter as a float array of the expected shape."""
    if value is None:
        return None
    a = _checks.float_array(value, name, len(shape))
    if a.shape != shape:
        raise ValueError(f"{name} must have shape {shape}, got {a.shape}")
    if not np.isfinite(a).all():
        raise ValueError(f"{name} must be finite")
    return a
