"""scikit-learn estimators over vqgauss: :class:`GaussianMixture` and
:class:`VectorQuantizer`.  This module needs scikit-learn (1.6 or later);
the rest of vqgauss_tools does not.

They follow scikit-learn's conventions (parameters stored as given and
checked in ``fit``, fitted attributes ending in ``_``, ``clone``,
``Pipeline``, ``get_params``/``set_params``) and pass its
``check_estimator`` except the checks in :data:`NOT_APPLICABLE_CHECKS`,
each with its reason.
"""

from __future__ import annotations

import numbers
import warnings
from typing import Any

import numpy as np
from vqgauss import RModelStage

from . import _checks, _dask, _fitting, _native
from ._api import EMProgress, _require_choice, _require_count, _require_int, _require_tol, _sums, em, score_samples
from ._extras import missing
from ._io import from_arrays, to_arrays
from ._warnings import ComponentCountWarning

try:
    from sklearn.base import BaseEstimator, ClusterMixin, DensityMixin, TransformerMixin
    from sklearn.exceptions import ConvergenceWarning
    from sklearn.utils import check_random_state
    from sklearn.utils.validation import check_is_fitted, validate_data
except ImportError as e:  # absent, or older than the 1.6 that brought validate_data
    raise missing("sklearn", "vqgauss_tools.estimators") from e

__all__ = ["ComponentCountWarning", "GaussianMixture", "NOT_APPLICABLE_CHECKS", "VectorQuantizer"]



def _check_init(init: Any) -> None:
    """init is one of the names or a model; anything else is refused before
    any work (an array would otherwise fail a comparison with no name)."""
    if not isinstance(init, RModelStage):
        _require_choice(init, "init", ("lbg", "random", "kmeans++"))


def _check_verbose(value: Any) -> int:
    if not isinstance(value, numbers.Integral) or value < 0:
        shown = repr(value) if isinstance(value, (str, numbers.Number)) else type(value).__name__
        raise TypeError(f"verbose must be an int of at least 0 (0 quiet, 1 start and outcome, 2 every "
                        f"iteration), got {shown[:80]}")
    return int(value)


def _check_count(value: Any, name: str, n: int) -> int:
    k = _require_int(value, name)
    if k < 1:
        raise ValueError(f"{name} must be at least 1, got {k}")
    if k > n:
        raise ValueError(f"Expected n_samples >= {name}, but got {name} = {k}, n_samples = {n}")
    return k


def _warn_count(got: int, asked: int, what: str) -> None:
    if got != asked:
        warnings.warn(f"{got} {what}s came back, {asked} were asked for", ComponentCountWarning, stacklevel=3)


def _squared_distances(X: np.ndarray, centres: np.ndarray) -> np.ndarray:
    """(N, K) sums of squared differences, each over the components in
    order as the quantiser sums them (so their roots are its distances)."""
    acc: np.ndarray = np.zeros((X.shape[0], centres.shape[0]))
    for k in range(X.shape[1]):
        diff = X[:, k, None] - centres[None, :, k]
        acc += diff * diff
    return acc


def _fit_data(est: BaseEstimator, X: Any, sums: Any, init_size: Any, min_samples: int) -> tuple[Any, np.ndarray, bool]:
    """``(data, sample, blocked)``: the data to train on (checked; a Dask
    array stays lazy), the vectors the start is computed from, and whether
    sums are blocked.  With blocked sums the start comes from every m-th
    vector, at most ``init_size`` of them, so that it is the same for a
    NumPy array and for a Dask array of the same data however chunked."""
    blocked = _sums(sums, X)
    if init_size is not None:
        init_size = _require_int(init_size, "init_size")
        if init_size < 1:
            raise ValueError(f"init_size must be at least 1, got {init_size}")
    if _dask.is_dask_array(X):
        X = _dask.aligned(X)
        est.n_features_in_ = int(X.shape[1])
        if int(X.shape[0]) < min_samples:
            raise ValueError(f"Found array with {int(X.shape[0])} sample(s) while a minimum of {min_samples} is required.")
    else:
        X = validate_data(est, X, dtype=np.float64, ensure_min_samples=min_samples)
    sample = _dask.subsample(X, init_size)[0] if blocked else X
    return X, sample, blocked


def _checked(est: BaseEstimator, X: Any) -> Any:
    """X for a fitted estimator: a Dask array as it is, anything else checked."""
    check_is_fitted(est)
    if _dask.is_dask_array(X):
        if X.ndim != 2 or int(X.shape[1]) != est.n_features_in_:
            raise ValueError(f"X has shape {X.shape}, but {type(est).__name__} is expecting {est.n_features_in_} features")
        return X
    return validate_data(est, X, dtype=np.float64, reset=False)


def _chosen_squared_distances(X: np.ndarray, centres: np.ndarray, labels: np.ndarray) -> np.ndarray:
    return _squared_distances(X, centres)[np.arange(X.shape[0]), labels]


class GaussianMixture(DensityMixin, BaseEstimator):
    """Diagonal-covariance Gaussian mixture trained by vqgauss's EM.

    Parameters
    ----------
    n_components : int, default=1
    init : {"lbg", "random", "kmeans++"} or vqgauss.RModelStage, default="lbg"
        The start of EM.  "lbg": the splitting codebook (``LindeBuzoGray_N``,
        EM_Alg's own start; it needs at least 12 vectors per component).
        "random": ``RandomInitPoint`` seeded from ``random_state``, then
        ``K_MeanGeneral``.  "kmeans++": scikit-learn's k-means++ seeding from
        ``random_state``, then ``K_MeanGeneral``.  In all three the clusters'
        weights, means and deviations start EM (``reg_covar`` added to the
        variances; without a floor, less any cluster with no spread in some
        dimension, EM_Alg's drop rule).  A model: a complete one (weights,
        deviations) starts EM as it is; a codebook of centres alone is
        refined by ``K_MeanGeneral`` first.
    tol : float, default=1e-3
        EM stops when the mean per-vector log-likelihood gains at most this.
    reg_covar : float, default=1e-6
        Added to every variance at each M-step and to the starting
        clusters' variances (deviation = sqrt(variance + reg_covar), as in
        scikit-learn), so that a component that is constant in some
        dimension (a pixel blank throughout one digit) is kept.  0 keeps
        ``EM_Alg``'s arithmetic, which drops such components.
    max_iter : int, default=100
    n_init : int, default=1
        Fits from this many starts (each "random" or "kmeans++" draw a new
        one; "lbg" and a model give the same start each time) and keeps the
        one of the highest final ``lower_bound_``.
    weights_init, means_init, precisions_init : array-like or None
        Initial weights (n_components,), means and precisions (inverse
        variances, both (n_components, n_features)), as in scikit-learn.
        Given means make the starting clusters (each vector joins its
        nearest mean); given weights and precisions replace the start's.
    warm_start : bool, default=False
        Refits start from the last fitted model (and ``n_init`` is ignored).
    random_state : int, RandomState instance or None, default=None
        Seeds "random" and "kmeans++" (and ``sample``).  "random" draws from
        the C library's generator, which it seeds from this.
    verbose : int, default=0
        Progress on standard error: 1 the start (the splitting codebook as it
        grows: clusters so far of n_components) and the outcome, 2 every EM
        iteration too.
    sums : {"ordered", "blocked"} or None, default=None
        How sums over the vectors are taken (see :func:`vqgauss_tools.em`):
        None is "ordered" for data in memory and "blocked" for a Dask array.
        A Dask array is trained on its workers; ``predict``,
        ``predict_proba`` and ``score_samples`` of a Dask array are lazy.
    init_size : int or None, default=None
        With blocked sums the start (``init``) is computed from every m-th
        vector, m the least step that leaves at most this many (default
        250,000), and EM then runs on all vectors.

    Attributes
    ----------
    weights_, means_, covariances_, precisions_, precisions_cholesky_ :
        The fitted mixture; ``covariances_`` are the diagonal variances
        (the model's deviations squared), ``precisions_cholesky_`` the
        inverse deviations.
    converged_, n_iter_ : bool, int
    lower_bound_ : float
        Mean per-vector log-likelihood of the model that entered the last
        scored iteration (scikit-learn's meaning); ``lower_bounds_`` all of
        them.
    model_ : vqgauss.RModelStage
        The fitted model, for vqgauss and the functions of vqgauss_tools.

    The number of components fitted is ``len(weights_)``; a
    :class:`ComponentCountWarning` says when it differs from
    ``n_components``.
    """

    def __init__(
        self,
        n_components: int = 1,
        *,
        init: Any = "lbg",
        tol: float = 1e-3,
        reg_covar: float = 1e-6,
        max_iter: int = 100,
        n_init: int = 1,
        weights_init: Any = None,
        means_init: Any = None,
        precisions_init: Any = None,
        warm_start: bool = False,
        random_state: Any = None,
        verbose: int = 0,
        sums: Any = None,
        init_size: Any = None,
    ) -> None:
        self.n_components = n_components
        self.init = init
        self.tol = tol
        self.reg_covar = reg_covar
        self.max_iter = max_iter
        self.n_init = n_init
        self.weights_init = weights_init
        self.means_init = means_init
        self.precisions_init = precisions_init
        self.warm_start = warm_start
        self.random_state = random_state
        self.verbose = verbose
        self.sums = sums
        self.init_size = init_size

    def fit(self, X: Any, y: Any = None, sample_weight: Any = None) -> GaussianMixture:
        """Trains the mixture on X (n_samples, n_features); y is ignored.

        ``sample_weight`` (n_samples non-negative numbers) weighs each
        vector in EM and in the starting clusters (the codebook itself is
        built from the vectors unweighted); integer weights agree with
        repeating the vectors, to rounding, from the same start.
        """
        # Every parameter is checked before any work or output.
        _require_int(self.n_components, "n_components")
        _check_init(self.init)
        tol = _require_tol(self.tol)
        max_iter = _require_count(self.max_iter, "max_iter")
        verbose = _check_verbose(self.verbose)
        reg_covar = _checks.reg_covar(self.reg_covar)
        n_init = _require_count(self.n_init, "n_init")
        warm = bool(self.warm_start) and hasattr(self, "model_")
        X, sample, blocked = _fit_data(self, X, self.sums, self.init_size, 2)
        n = int(X.shape[0])
        k = _check_count(self.n_components, "n_components", n)
        # The last fit is a start only for the same request: after a change
        # of n_components or of the data's dimension its model answers
        # another question, so the fit starts afresh.
        shape = (k, int(X.shape[1]))
        warm = warm and getattr(self, "_warm_shape", None) == shape
        w = _fitting.sample_weight(sample_weight, n)
        if w is not None and blocked:
            raise ValueError("sample_weight is not supported with blocked sums (sums='blocked' or a Dask array)")
        rng = check_random_state(self.random_state)
        best = None
        for trial in range(1 if warm else n_init):
            start = self._start(sample, k, reg_covar, rng, w, warm)
            _fitting.say(verbose, f"Initialization {trial}: {start.Cls} components")
            r = em(
                X,
                start,
                max_iter=max_iter,
                tol=tol,
                stop="mean",
                reg_covar=reg_covar,
                sample_weight=w,
                callback=self._report if verbose >= 2 else None,
                sums="blocked" if blocked else "ordered",
            )
            bound = float(r.history[-1]) if len(r.history) else -np.inf
            _fitting.say(
                verbose,
                f"Initialization {trial} {'converged' if r.converged else 'did not converge'} after "
                f"{r.n_iter} iterations: lower bound {bound:.6f}",
            )
            if best is None or bound > best[0]:
                best = (bound, r)
        assert best is not None
        self.lower_bound_, r = best
        self._set_model(r.model)
        self._warm_shape = shape
        self.converged_ = bool(r.converged)
        self.n_iter_ = int(r.n_iter)
        self.lower_bounds_ = r.history
        if not self.converged_:
            warnings.warn(
                f"EM did not converge in {self.n_iter_} iterations; try a larger max_iter or tol",
                ConvergenceWarning,
                stacklevel=2,
            )
        _warn_count(r.model.Cls, k, "component")
        return self

    def _start(
        self, X: np.ndarray, k: int, reg_covar: float, rng: Any, w: np.ndarray | None, warm: bool
    ) -> RModelStage:
        """The model EM starts from (see the class's parameters)."""
        if warm:
            return self.model_  # type: ignore[no-any-return]
        D = int(X.shape[1])
        weights = _fitting.given(self.weights_init, "weights_init", (k,))
        means = _fitting.given(self.means_init, "means_init", (k, D))
        precisions = _fitting.given(self.precisions_init, "precisions_init", (k, D))
        if weights is not None and (np.any(weights < 0) or abs(weights.sum() - 1) > 1e-6):
            raise ValueError(f"weights_init must be non-negative and sum to 1, got a sum of {weights.sum()!r}")
        if precisions is not None and not np.all(precisions > 0):
            raise ValueError("precisions_init must be positive")
        if means is not None:
            if weights is not None and precisions is not None:
                return from_arrays(weights, means, 1 / np.sqrt(precisions))
            # The vectors nearest each given mean give its weight and spread.
            clusters = _fitting.hard_clusters(X, w, means, reg_covar)
            if clusters.Cls != k:
                raise ValueError(
                    f"means_init: {k - clusters.Cls} of the means are nearest to no vector with weight, or have "
                    "no spread without a floor; give weights_init and precisions_init too"
                )
            w0, _, d0 = to_arrays(clusters)
            start = from_arrays(w0, means, d0)
        elif isinstance(self.init, RModelStage) and _fitting.complete(self.init):
            if self.init.Cls != k:
                raise ValueError(f"init: the model has Cls = {self.init.Cls}, but {k} components were asked for")
            start = self.init
        else:
            grown = _fitting.growth(int(self.verbose), k, "cluster")
            codebook, _ = _fitting.codebook(X, k, self.init, rng, "component", grown=grown)
            if w is not None:
                start = _fitting.hard_clusters(X, w, np.array(codebook.Mean[: codebook.Cls]), reg_covar)
            elif reg_covar > 0:
                start = _fitting.floored(codebook, reg_covar)
            else:
                start = _fitting.drop_collapsed(codebook)
                if start.Cls == 0:
                    raise ValueError(
                        "every starting cluster has a deviation of 1e-7 or less in some dimension (all its vectors "
                        "agree there), at which EM drops a component; a variance floor keeps them (reg_covar=1e-6, "
                        "the default), or use fewer components"
                    )
        if weights is None and precisions is None:
            return start
        w0, m0, d0 = to_arrays(start)
        if len(w0) != k:
            raise ValueError(
                f"the start has {len(w0)} components, but weights_init and precisions_init give {k}; "
                "give means_init too, or use another init"
            )
        return from_arrays(
            w0 if weights is None else weights, m0, d0 if precisions is None else 1 / np.sqrt(precisions)
        )

    @staticmethod
    def _report(p: EMProgress) -> None:
        _fitting.say(
            2, f"  Iteration {p.iteration}: mean log-likelihood {p.mean_log_likelihood:.6f}, {p.n_components} components"
        )

    def _set_model(self, model: RModelStage) -> None:
        self.model_ = model
        self.weights_, self.means_, deviations = to_arrays(model)
        self.covariances_ = deviations**2
        self.precisions_cholesky_ = 1.0 / deviations
        self.precisions_ = self.precisions_cholesky_**2

    def fit_predict(self, X: Any, y: Any = None) -> np.ndarray:
        """Fits, then labels X by its most probable component."""
        return self.fit(X).predict(X)

    def _scores(self, X: Any, posteriors: bool) -> tuple[np.ndarray, np.ndarray | None]:
        X = _checked(self, X)
        return _native.score_samples(self.model_, X, posteriors)

    def score_samples(self, X: Any) -> Any:
        """Each vector's natural-log density (the true density); lazy for a
        Dask array."""
        if _dask.is_dask_array(X):
            X = _checked(self, X)
            return score_samples(self.model_, X)
        return self._scores(X, False)[0]

    def score(self, X: Any, y: Any = None) -> float:
        """Mean per-vector log-likelihood of X (its sum taken as ``sums``
        says)."""
        s = self.score_samples(X)
        if _sums(self.sums, X):
            return _dask.exact_total(s) / int(s.shape[0])
        return float(s.mean())

    def predict_proba(self, X: Any) -> Any:
        """Posterior of every component for every vector, (n_samples,
        n_components); lazy for a Dask array."""
        if _dask.is_dask_array(X):
            from ._api import predict_proba

            X = _checked(self, X)
            return predict_proba(self.model_, X)
        return self._scores(X, True)[1]

    def predict(self, X: Any) -> Any:
        """Each vector's most probable component; lazy for a Dask array."""
        if _dask.is_dask_array(X):
            from ._api import predict

            X = _checked(self, X)
            return predict(self.model_, X)
        return np.argmax(self.predict_proba(X), axis=1)

    def _n_parameters(self) -> int:
        K, D = self.means_.shape
        return int(2 * K * D + K - 1)

    def bic(self, X: Any) -> float:
        """Bayesian information criterion on X (lower is better)."""
        s = self.score_samples(X)
        return float(-2 * s.mean() * s.shape[0] + self._n_parameters() * np.log(s.shape[0]))

    def aic(self, X: Any) -> float:
        """Akaike information criterion on X (lower is better)."""
        s = self.score_samples(X)
        return float(-2 * s.mean() * s.shape[0] + 2 * self._n_parameters())

    def sample(self, n_samples: int = 1) -> tuple[np.ndarray, np.ndarray]:
        """``(X, y)``: n_samples vectors drawn from the mixture (grouped by
        component, as scikit-learn draws them) and their components."""
        check_is_fitted(self)
        n_samples = _require_int(n_samples, "n_samples")
        if n_samples < 1:
            raise ValueError(f"n_samples must be at least 1, got {n_samples}")
        rng = check_random_state(self.random_state)
        counts = rng.multinomial(n_samples, self.weights_ / self.weights_.sum())
        deviations = self.precisions_cholesky_**-1
        X = np.vstack(
            [m + rng.standard_normal(size=(c, m.shape[0])) * d for m, d, c in zip(self.means_, deviations, counts)]
        )
        y = np.concatenate([np.full(c, j, dtype=int) for j, c in enumerate(counts)])
        return X, y


class VectorQuantizer(ClusterMixin, TransformerMixin, BaseEstimator):
    """Codebook of vqgauss's quantiser refined by its k-means.

    Parameters
    ----------
    n_clusters : int, default=8
    init : {"lbg", "random", "kmeans++"} or vqgauss.RModelStage, default="lbg"
        "lbg": the splitting codebook (``LindeBuzoGray_N``, which ends with
        its k-means; it needs at least 12 vectors per cluster).  "random":
        ``RandomInitPoint`` seeded from ``random_state``, then
        ``K_MeanGeneral``.  "kmeans++": scikit-learn's k-means++ seeding,
        then ``K_MeanGeneral``.  A model: ``K_MeanGeneral`` from its centres.
    max_iter : int, default=200
        At most this many passes of each k-means refinement (for "lbg", of
        every refinement between splits).
    tol : float, default=1e-4
        K-means stops when its centres move by no more than this (the sum,
        over the new centres, of the distance to the nearest old centre not
        yet matched).  The defaults are ``K_MeanGeneral``'s own.
    random_state : int, RandomState instance or None, default=None
    verbose : int, default=0
        1 shows the splitting codebook's growth (clusters so far of
        n_clusters) and the passes, on standard error.
    sums : {"ordered", "blocked"} or None, default=None
        How the k-means passes take their cluster sums: None is "ordered"
        for data in memory and "blocked" for a Dask array, as in
        :class:`GaussianMixture`.  With blocked sums the start (``init``,
        itself refined by k-means) is computed from every m-th vector (at
        most ``init_size``), and k-means passes with blocked sums then run
        on all vectors.
    init_size : int or None, default=None
        At most this many vectors start a blocked fit (default 250,000).

    Attributes
    ----------
    cluster_centers_ : (n_clusters, n_features)
    labels_ : int32 labels of the training vectors (nearest centre)
    inertia_ : sum of squared distances of the training vectors to their centres
        (each times its weight, when weighted)
    n_iter_ : passes of the last k-means refinement
    model_ : vqgauss.RModelStage, the codebook

    The number of clusters fitted is ``len(cluster_centers_)``; a
    :class:`ComponentCountWarning` says when it differs from ``n_clusters``.
    """

    def __init__(
        self,
        n_clusters: int = 8,
        *,
        init: Any = "lbg",
        max_iter: int = 200,
        tol: float = 1e-4,
        random_state: Any = None,
        verbose: int = 0,
        sums: Any = None,
        init_size: Any = None,
    ) -> None:
        self.n_clusters = n_clusters
        self.init = init
        self.max_iter = max_iter
        self.tol = tol
        self.random_state = random_state
        self.verbose = verbose
        self.sums = sums
        self.init_size = init_size

    def fit(self, X: Any, y: Any = None, sample_weight: Any = None) -> VectorQuantizer:
        """Builds the codebook on X (n_samples, n_features); y is ignored.

        ``sample_weight`` (n_samples non-negative numbers): the start (a
        model's centres, or the codebook of ``init`` built from the vectors
        of positive weight, unweighted), then k-means that weighs every
        vector (clusters of less than a tenth of an even share of the weight
        are dropped, as k-means drops small clusters); integer weights agree
        with repeating the vectors, to rounding, from the same start.
        """
        _require_int(self.n_clusters, "n_clusters")
        _check_init(self.init)
        max_iter = _require_count(self.max_iter, "max_iter")
        tol = _require_tol(self.tol)
        verbose = _check_verbose(self.verbose)
        X, sample, blocked = _fit_data(self, X, self.sums, self.init_size, 1)
        k = _check_count(self.n_clusters, "n_clusters", int(X.shape[0]))
        w = _fitting.sample_weight(sample_weight, int(X.shape[0]))
        if w is not None and blocked:
            raise ValueError("sample_weight is not supported with blocked sums (sums='blocked' or a Dask array)")
        rng = check_random_state(self.random_state)
        grown = _fitting.growth(verbose, k, "cluster")
        if w is not None:
            if isinstance(self.init, RModelStage):
                if self.init.Cls != k:
                    raise ValueError(f"init: the model has Cls = {self.init.Cls}, but {k} clusters were asked for")
                cb = self.init
            else:
                cb, _ = _fitting.codebook(sample[w > 0], k, self.init, rng, "cluster", grown=grown)
            centres = _checks.float_array(cb.Mean[: cb.Cls], "init: Mean", 2)
            cb, self.n_iter_ = _fitting.weighted_kmeans(X, w, centres, max_iter, tol)
        else:
            cb, self.n_iter_ = _fitting.codebook(sample, k, self.init, rng, "cluster", max_iter=max_iter, tol=tol,
                                                 grown=grown)
        if blocked:
            if _dask.is_dask_array(X):
                cb, self.n_iter_ = _dask.kmeans(X, cb, max_iter, tol)
            else:
                cb, self.n_iter_ = _native.kmeans_blocked(cb, 0, 0, X, None, max_iter, tol)
        _fitting.say(verbose, f"k-means: {cb.Cls} clusters after {self.n_iter_} passes")
        self.model_ = cb
        centres = np.array(cb.Mean[: cb.Cls], dtype=np.float64).reshape(cb.Cls, int(X.shape[1]))
        self.cluster_centers_ = centres
        if _dask.is_dask_array(X):
            from ._api import assign

            self.labels_ = assign(cb, X)[0]
            squares = X.map_blocks(
                lambda c: _chosen_squared_distances(c, centres, _native.assign(cb, c)[0]), drop_axis=1, dtype=np.float64
            )
            self.inertia_ = _dask.exact_total(squares)
        else:
            self.labels_ = _native.assign(cb, X)[0]
            squares = _chosen_squared_distances(X, centres, self.labels_)
            if w is not None:
                squares = w * squares
            self.inertia_ = _dask.exact_total(squares) if blocked else float(squares.sum())
        _warn_count(cb.Cls, k, "cluster")
        return self

    def _data(self, X: Any) -> np.ndarray:
        check_is_fitted(self)
        data: np.ndarray = validate_data(self, X, dtype=np.float64, reset=False)
        return data

    def predict(self, X: Any) -> Any:
        """Each vector's nearest centre (int32), exactly as k-means assigns
        it; lazy for a Dask array."""
        X = _checked(self, X)
        if _dask.is_dask_array(X):
            from ._api import assign

            return assign(self.model_, X)[0]
        return _native.assign(self.model_, X)[0]

    def transform(self, X: Any) -> np.ndarray:
        """Euclidean distances of every vector to every centre, (n_samples, n_clusters).
        Refuses what predict and score refuse (values whose squares overflow)."""
        X = self._data(X)
        _native.assign(self.model_, X)  # the checks of every method
        distances: np.ndarray = np.sqrt(_squared_distances(X, self.cluster_centers_))
        return distances

    def score(self, X: Any, y: Any = None) -> float:
        """Minus the sum of squared distances of X to its nearest centres
        (scikit-learn's k-means score)."""
        X = self._data(X)
        labels = _native.assign(self.model_, X)[0]
        return -float(_squared_distances(X, self.cluster_centers_)[np.arange(X.shape[0]), labels].sum())


# The checks of scikit-learn's check_estimator that do not apply to the
# estimators with their default parameters.  Every one of them fits a data
# set with fewer than 12 vectors per cluster or component (the last checks
# a specific error message for such a set), which the splitting codebook of
# the default init="lbg" refuses by its reliability rule; with
# init="kmeans++" or "random" every check passes.  check_array_api_input is
# skipped by scikit-learn itself unless SCIPY_ARRAY_API is set, and does not
# apply either: the estimators take and give NumPy arrays only.
_FEW_VECTORS = (
    "fits fewer than 12 vectors per {}, which init='lbg' (the splitting codebook) refuses by its "
    "reliability rule; the check passes with init='kmeans++' or 'random'"
)
_GM_SMALL = ("check_estimators_nan_inf", "check_fit2d_1feature")
_VQ_SMALL = (
    "check_dict_unchanged",
    "check_dtype_object",
    "check_estimators_dtypes",
    "check_estimators_fit_returns_self",
    "check_estimators_nan_inf",
    "check_estimators_overwrite_params",
    "check_estimators_pickle",
    "check_f_contiguous_array_estimator",
    "check_fit2d_1feature",
    "check_fit2d_1sample",
    "check_fit_idempotent",
    "check_fit_score_takes_y",
    "check_methods_sample_order_invariance",
    "check_n_features_in_after_fitting",
    "check_pipeline_consistency",
    "check_readonly_memmap_input",
    "check_transformer_data_not_an_array",
    "check_transformer_general",
    "check_transformer_n_iter",
    "check_sample_weights_not_an_array",
    "check_sample_weights_list",
    "check_sample_weights_shape",
    "check_sample_weights_not_overwritten",
    "check_sample_weights_pandas_series",  # run only where pandas is installed
)
# Weighted k-means agrees with repeated vectors from the same start, but the
# start comes from the vectors unweighted (the splitting codebook and
# k-means++ take no weights), so repeated vectors start elsewhere.
_VQ_WEIGHTED_START = (
    "compares a weighted fit with one on repeated vectors, whose start (built from the vectors unweighted) "
    "differs; from the same start (init=a model) they agree"
)
NOT_APPLICABLE_CHECKS: dict[str, dict[str, str]] = {
    "GaussianMixture": {c: _FEW_VECTORS.format("component") for c in _GM_SMALL},
    "VectorQuantizer": {
        **{c: _FEW_VECTORS.format("cluster") + " (n_clusters=8 needs 96 vectors)" for c in _VQ_SMALL},
        "check_sample_weight_equivalence_on_dense_data": _VQ_WEIGHTED_START,
    },
}
"""Per estimator class, the scikit-learn checks that do not apply with the
default parameters, each with its reason (check_estimator's
expected_failed_checks)."""
