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

from . import _checks, _dask, _fitting, _native, _streaming
from ._api import EMProgress, _require_choice, _require_count, _require_int, _require_tol, _sums, em, score_samples
from ._extras import missing
from ._io import from_arrays, to_arrays
from ._warnings import ComponentCountWarning, StartWarning

try:
    from sklearn.base import (
        BaseEstimator,
        ClassNamePrefixFeaturesOutMixin,
        ClusterMixin,
        DensityMixin,
        TransformerMixin,
    )
    from sklearn.exceptions import ConvergenceWarning
    from sklearn.utils import check_random_state
    from sklearn.utils.validation import check_is_fitted, validate_data
except ImportError as e:  # absent, or older than the 1.6 that brought validate_data
    raise missing("sklearn", "vqgauss_tools.estimators") from e

__all__ = ["ComponentCountWarning", "GaussianMixture", "NOT_APPLICABLE_CHECKS", "StartWarning", "VectorQuantizer"]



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
            raise ValueError(
                f"Found array with {int(X.shape[0])} sample(s) while a minimum of {min_samples} is required."
            )
    else:
        X = validate_data(est, X, dtype=np.float64, ensure_min_samples=min_samples)
    sample = _dask.subsample(X, init_size)[0] if blocked else X
    return X, sample, blocked


def _checked(est: BaseEstimator, X: Any) -> Any:
    """X for a fitted estimator: a Dask array as it is, anything else checked."""
    check_is_fitted(est)
    if _dask.is_dask_array(X):
        if X.ndim == 2:
            _dask.require_known_chunks(X)  # before its width is read
        if X.ndim != 2 or int(X.shape[1]) != est.n_features_in_:
            raise ValueError(
                f"X has shape {X.shape}, but {type(est).__name__} is expecting {est.n_features_in_} features"
            )
        return X
    return validate_data(est, X, dtype=np.float64, reset=False)


def _forget(est: BaseEstimator, *names: str) -> None:
    """Removes what only the other way of fitting sets (fit and
    partial_fit), so that every fitted attribute left describes the model
    of the last call."""
    for name in names:
        vars(est).pop(name, None)


def _chosen_squared_distances(X: np.ndarray, centres: np.ndarray, labels: np.ndarray) -> np.ndarray:
    return _squared_distances(X, centres)[np.arange(X.shape[0]), labels]


class GaussianMixture(DensityMixin, BaseEstimator):
    """Diagonal-covariance Gaussian mixture trained by vqgauss's EM.

    Parameters
    ----------
    n_components : int, default=1
    init : {"lbg", "random", "kmeans++"} or vqgauss.RModelStage, default="lbg"
        The start of EM.  "lbg": the splitting codebook (``LindeBuzoGray_N``,
        EM_Alg's own start; it needs at least 12 vectors per component, and
        with fewer the fit starts from "kmeans++" with a
        :class:`StartWarning`).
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
        Fits from this many starts and keeps the one of the highest final
        ``lower_bound_`` (the first among equals).  "random" and "kmeans++"
        draw a new start each time; with "lbg" the splitting codebook is the
        first start and k-means++ draws the others from ``random_state``.  A
        start given by the caller (a model, ``means_init``, ``weights_init``
        or ``precisions_init``) is fitted once, with a RuntimeWarning when
        ``n_init`` asked for more.
    weights_init, means_init, precisions_init : array-like or None
        Initial weights (n_components,), means and precisions (inverse
        variances, both (n_components, n_features)), as in scikit-learn.
        Given means make the starting clusters (each vector joins its
        nearest mean); given weights and precisions replace the start's.
    warm_start : bool, default=False
        ``fit`` starts from the model of the last fitting, ``fit`` or
        ``partial_fit`` (and ``n_init`` is ignored), when that fitting asked
        for the same ``n_components`` on data of the same width; otherwise
        it starts afresh.
    random_state : int, RandomState instance or None, default=None
        Seeds "random" and "kmeans++" (and ``sample``).  "random" draws from
        the C library's generator, which it seeds from this.
    verbose : int, default=0
        Progress on standard output, as scikit-learn prints it: 1 the start
        (the splitting codebook as it grows: clusters so far of
        n_components) and the outcome, 2 every EM iteration too.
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
        them.  ``partial_fit`` gives ``n_iter_`` and ``lower_bound_`` the
        stream's meaning and removes ``converged_`` and ``lower_bounds_``.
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
        for trial, init in enumerate(self._inits(warm, n_init, int(sample.shape[0]), k)):
            start = self._start(sample, k, reg_covar, rng, w, init)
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
        _forget(self, "_stream")
        if not self.converged_:
            warnings.warn(
                f"EM did not converge in {self.n_iter_} iterations; try a larger max_iter or tol",
                ConvergenceWarning,
                stacklevel=2,
            )
        _warn_count(r.model.Cls, k, "component")
        return self

    def partial_fit(self, X: Any, y: Any = None, sample_weight: Any = None) -> GaussianMixture:
        """One step of streamed EM on the batch X; y is ignored.

        The batch's statistics (:func:`vqgauss_tools.stats`) under the
        current model are added to those of every batch since the stream
        began, and one M-step (:func:`vqgauss_tools.m_step`, with
        ``reg_covar``) from the total makes the new model.  The first call
        (or the first after ``fit``, which then gives the start) starts the
        stream: it computes the start of ``init`` from its batch and sets
        ``n_features_in_``.  ``lower_bound_`` is the mean log-likelihood of
        the vectors seen, each under the model of its call; ``n_iter_``
        counts the calls of the stream; ``converged_`` and
        ``lower_bounds_``, which describe a fit, are removed.  Batches are in
        memory; n_init, max_iter and tol apply to ``fit`` alone.
        """
        _require_int(self.n_components, "n_components")
        _check_init(self.init)
        reg_covar = _checks.reg_covar(self.reg_covar)
        verbose = _check_verbose(self.verbose)
        X = _streaming.batch(self, X, not hasattr(self, "model_"))
        w = _fitting.sample_weight(sample_weight, int(X.shape[0]))
        blocked = _sums(self.sums, X)
        if w is not None and blocked:
            raise ValueError("sample_weight is not supported with blocked sums (sums='blocked')")
        if not hasattr(self, "model_"):
            k = _check_count(self.n_components, "n_components", int(X.shape[0]))
            init = self._inits(False, 1, int(X.shape[0]), k)[0]
            self.model_ = self._start(X, k, reg_covar, check_random_state(self.random_state), w, init)
            # A stream answers the request it began with, as a fit does: a
            # warm fit after it goes on from the streamed model.
            self._warm_shape = (k, int(X.shape[1]))
        totals = _streaming.current(self)
        model, totals = _streaming.mixture_step(self.model_, totals, X, w, reg_covar, blocked)
        self.n_iter_ = 1 if _streaming.current(self) is None else getattr(self, "n_iter_", 0) + 1
        self._set_model(model)
        self._stream = _streaming.Stream(model, totals)
        self.lower_bound_ = float(totals.loglik / totals.count)
        # A stream has no convergence and no run of iterations' bounds.
        _forget(self, "converged_", "lower_bounds_")
        _fitting.say(verbose, f"partial_fit {self.n_iter_}: {totals.count:g} vectors, mean log-likelihood "
                              f"{self.lower_bound_:.6f}, {model.Cls} components")
        _warn_count(model.Cls, self.n_components, "component")
        return self

    def _inits(self, warm: bool, n_init: int, n: int, k: int) -> list[Any]:
        """The init of each start (None: the last fitted model)."""
        if warm:
            return [None]
        given = [name for name in ("means_init", "weights_init", "precisions_init") if getattr(self, name) is not None]
        if isinstance(self.init, RModelStage) or given:
            return [self.init] * _fitting.one_start(
                n_init, " and ".join(given) or "init (a model)", "GaussianMixture", stacklevel=4
            )
        return _fitting.restarts(_fitting.usable(self.init, n, k, "component", stacklevel=4), n_init)

    def _start(
        self, X: np.ndarray, k: int, reg_covar: float, rng: Any, w: np.ndarray | None, init: Any
    ) -> RModelStage:
        """The model EM starts from (see the class's parameters), with init
        in place of ``self.init``; None is the last fitted model."""
        if init is None:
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
        elif isinstance(init, RModelStage) and _fitting.complete(init):
            if init.Cls != k:
                raise ValueError(f"init: the model has Cls = {init.Cls}, but {k} components were asked for")
            start = init
        else:
            grown = _fitting.growth(int(self.verbose), k, "cluster")
            codebook, _ = _fitting.codebook(X, k, init, rng, "component", grown=grown)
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
            2,
            f"  Iteration {p.iteration}: mean log-likelihood {p.mean_log_likelihood:.6f}, "
            f"{p.n_components} components",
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


class VectorQuantizer(ClassNamePrefixFeaturesOutMixin, ClusterMixin, TransformerMixin, BaseEstimator):
    """Codebook of vqgauss's quantiser refined by its k-means.

    Parameters
    ----------
    n_clusters : int, default=8
    init : {"lbg", "random", "kmeans++"} or vqgauss.RModelStage, default="lbg"
        "lbg": the splitting codebook (``LindeBuzoGray_N``, which ends with
        its k-means; it needs at least 12 vectors per cluster, and with fewer
        the fit starts from "kmeans++" with a :class:`StartWarning`).
        "random": ``RandomInitPoint`` seeded from ``random_state``, then
        ``K_MeanGeneral``.  "kmeans++": scikit-learn's k-means++ seeding,
        then ``K_MeanGeneral``.  A model: ``K_MeanGeneral`` from its centres.
    n_init : int or "auto", default="auto"
        Fits from this many starts and keeps the one of the lowest
        ``inertia_`` (the first among equals), as KMeans does; "auto" is 10
        for "random" and 1 otherwise, KMeans's rule.  "random" and
        "kmeans++" draw a new start each time; with "lbg" the splitting
        codebook is the first start and k-means++ draws the others from
        ``random_state``.  A model is fitted once, with a RuntimeWarning
        when ``n_init`` asked for more.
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
        n_clusters) and each start's passes and inertia, on standard output.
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
    n_iter_ : passes of the last k-means refinement of the start kept
        (``fit`` only; ``partial_fit`` removes it)
    n_steps_ : calls of the stream (``partial_fit`` only; ``fit`` removes it)
    model_ : vqgauss.RModelStage, the codebook

    The number of clusters fitted is ``len(cluster_centers_)``; a
    :class:`ComponentCountWarning` says when it differs from ``n_clusters``.
    ``transform`` gives one column per cluster, named ``vectorquantizer0``,
    ``vectorquantizer1``, ... by ``get_feature_names_out`` (as KMeans names
    its columns), and ``set_output`` or scikit-learn's ``transform_output``
    makes it a DataFrame.
    """

    def __init__(
        self,
        n_clusters: int = 8,
        *,
        init: Any = "lbg",
        n_init: Any = "auto",
        max_iter: int = _fitting.KMEANS_MAX_ITER,
        tol: float = _fitting.KMEANS_TOL,
        random_state: Any = None,
        verbose: int = 0,
        sums: Any = None,
        init_size: Any = None,
    ) -> None:
        self.n_clusters = n_clusters
        self.init = init
        self.n_init = n_init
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
        n_init = _fitting.n_init(self.n_init, self.init)
        max_iter = _require_count(self.max_iter, "max_iter")
        tol = _require_tol(self.tol)
        verbose = _check_verbose(self.verbose)
        X, sample, blocked = _fit_data(self, X, self.sums, self.init_size, 1)
        k = _check_count(self.n_clusters, "n_clusters", int(X.shape[0]))
        w = _fitting.sample_weight(sample_weight, int(X.shape[0]))
        if w is not None and blocked:
            raise ValueError("sample_weight is not supported with blocked sums (sums='blocked' or a Dask array)")
        if w is not None:
            sample = sample[w > 0]  # the codebook is built from the vectors that count
        if isinstance(self.init, RModelStage):
            inits = [self.init] * _fitting.one_start(n_init, "init (a model)", "VectorQuantizer")
        else:
            inits = _fitting.restarts(_fitting.usable(self.init, int(sample.shape[0]), k, "cluster"), n_init)
        rng = check_random_state(self.random_state)
        best = None
        for trial, init in enumerate(inits):
            cb, n_iter = self._refined(X, sample, w, init, k, rng, max_iter, tol, blocked)
            labels, inertia = self._labels_inertia(X, cb, w, blocked)
            _fitting.say(verbose, f"Initialization {trial}: {cb.Cls} clusters after {n_iter} passes, "
                                  f"inertia {inertia:.6g}")
            # The first of equally good fits is kept, as KMeans keeps it.
            if best is None or inertia < best[0]:
                best = (inertia, cb, n_iter, labels)
        assert best is not None
        self.inertia_, cb, self.n_iter_, self.labels_ = best
        self.model_ = cb
        _forget(self, "n_steps_", "_stream")
        self.cluster_centers_ = np.array(cb.Mean[: cb.Cls], dtype=np.float64).reshape(cb.Cls, int(X.shape[1]))
        _warn_count(cb.Cls, k, "cluster")
        return self

    def partial_fit(self, X: Any, y: Any = None) -> VectorQuantizer:
        """One step of streamed k-means on the batch X; y is ignored.

        The batch's vectors join their nearest centres; the members' counts
        and exact sums are added to those of every batch since the stream
        began, and k-means' re-estimation from the totals (its arithmetic and
        its drop rule, over all vectors seen) makes the new codebook, as
        MiniBatchKMeans updates its centres.  The first call (or the first
        after ``fit``, which then gives the start) starts the stream: it
        computes the start of ``init`` from its batch (a model's centres as
        they are) and sets ``n_features_in_``.  ``labels_`` and ``inertia_``
        are the batch's under the new centres, ``n_steps_`` counts the calls
        of the stream (``fit`` removes it, and this call removes fit's
        ``n_iter_``).  Batches are in memory; n_init applies to ``fit``
        alone.
        """
        _require_int(self.n_clusters, "n_clusters")
        _check_init(self.init)
        max_iter = _require_count(self.max_iter, "max_iter")
        tol = _require_tol(self.tol)
        verbose = _check_verbose(self.verbose)
        X = _streaming.batch(self, X, not hasattr(self, "model_"))
        if not hasattr(self, "model_"):
            k = _check_count(self.n_clusters, "n_clusters", int(X.shape[0]))
            if isinstance(self.init, RModelStage):
                if self.init.Cls != k:
                    raise ValueError(f"init: the model has Cls = {self.init.Cls}, but {k} clusters were asked for")
                self.model_ = self.init
            else:
                init = _fitting.usable(self.init, int(X.shape[0]), k, "cluster")
                self.model_, _ = _fitting.codebook(
                    X, k, init, check_random_state(self.random_state), "cluster", max_iter=max_iter, tol=tol,
                    grown=_fitting.growth(verbose, k, "cluster"),
                )
        totals = _streaming.current(self)
        cb, totals = _streaming.kmeans_step(self.model_, totals, X)
        self.n_steps_ = 1 if _streaming.current(self) is None else getattr(self, "n_steps_", 0) + 1
        self.model_ = cb
        self._stream = _streaming.Stream(cb, totals)
        self.cluster_centers_ = np.array(cb.Mean[: cb.Cls], dtype=np.float64).reshape(cb.Cls, int(X.shape[1]))
        self.labels_, self.inertia_ = self._labels_inertia(X, cb, None, False)
        # A stream makes no k-means refinement whose passes n_iter_ counts.
        _forget(self, "n_iter_")
        _fitting.say(verbose, f"partial_fit {self.n_steps_}: {totals.num} vectors, {cb.Cls} clusters")
        _warn_count(cb.Cls, self.n_clusters, "cluster")
        return self

    @property
    def _n_features_out(self) -> int:
        # One distance per cluster kept: the codebook's size, which a fit or
        # a stream's drop rule may leave below n_clusters.
        return int(self.cluster_centers_.shape[0])

    def _refined(
        self, X: Any, sample: np.ndarray, w: np.ndarray | None, init: Any, k: int, rng: Any, max_iter: int,
        tol: float, blocked: bool,
    ) -> tuple[RModelStage, int]:
        """``(codebook, passes)`` of one start: the codebook of ``init``
        built from ``sample``, refined by k-means on all of X."""
        grown = _fitting.growth(int(self.verbose), k, "cluster")
        if w is not None:
            if isinstance(init, RModelStage):
                if init.Cls != k:
                    raise ValueError(f"init: the model has Cls = {init.Cls}, but {k} clusters were asked for")
                cb = init
            else:
                cb, _ = _fitting.codebook(sample, k, init, rng, "cluster", grown=grown)
            centres = _checks.float_array(cb.Mean[: cb.Cls], "init: Mean", 2)
            return _fitting.weighted_kmeans(X, w, centres, max_iter, tol)
        cb, n_iter = _fitting.codebook(sample, k, init, rng, "cluster", max_iter=max_iter, tol=tol, grown=grown)
        if not blocked:
            return cb, n_iter
        if _dask.is_dask_array(X):
            return _dask.kmeans(X, cb, max_iter, tol)  # type: ignore[no-any-return]
        return _native.kmeans_blocked(cb, 0, 0, X, None, max_iter, tol)

    @staticmethod
    def _labels_inertia(X: Any, cb: RModelStage, w: np.ndarray | None, blocked: bool) -> tuple[Any, float]:
        """The training vectors' nearest centres and the sum of their squared
        distances (each times its weight), summed as the fit sums."""
        centres = np.array(cb.Mean[: cb.Cls], dtype=np.float64).reshape(cb.Cls, int(X.shape[1]))
        if _dask.is_dask_array(X):
            from ._api import assign

            squares = X.map_blocks(
                lambda c: _chosen_squared_distances(c, centres, _native.assign(cb, c)[0]), drop_axis=1, dtype=np.float64
            )
            return assign(cb, X)[0], _dask.exact_total(squares)
        labels = _native.assign(cb, X)[0]
        squares = _chosen_squared_distances(X, centres, labels)
        if w is not None:
            squares = w * squares
        return labels, _dask.exact_total(squares) if blocked else float(squares.sum())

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
# estimators with their default parameters.  Many of its data sets hold
# fewer than 12 vectors per cluster, which the splitting codebook of the
# default init="lbg" cannot support; those fits start from k-means++ (with a
# StartWarning) and pass.  check_array_api_input is skipped by scikit-learn
# itself unless SCIPY_ARRAY_API is set, and does not apply either: the
# estimators take and give NumPy arrays only.
#
# Weighted k-means agrees with repeated vectors from the same start, but the
# start comes from the vectors unweighted (the splitting codebook and
# k-means++ take no weights), so repeated vectors start elsewhere.
_VQ_WEIGHTED_START = (
    "compares a weighted fit with one on repeated vectors, whose start (built from the vectors unweighted) "
    "differs; from the same start (init=a model) they agree"
)
NOT_APPLICABLE_CHECKS: dict[str, dict[str, str]] = {
    "GaussianMixture": {},
    "VectorQuantizer": {"check_sample_weight_equivalence_on_dense_data": _VQ_WEIGHTED_START},
}
"""Per estimator class, the scikit-learn checks that do not apply with the
default parameters, each with its reason (check_estimator's
expected_failed_checks)."""
