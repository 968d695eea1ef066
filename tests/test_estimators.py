"""The scikit-learn estimators' fitting controls: starts given as scikit-learn
takes them (weights_init, means_init, precisions_init), n_init, warm_start,
sample_weight, the quantiser's stop, verbose output, and their refusals.

References: em() from the same start, NumPy's hard assignment, and fits on
repeated vectors in place of integer weights.
"""

import warnings

import numpy as np
import pytest
from sklearn.datasets import load_wine

import vqgauss
import vqgauss_tools as vt
from conftest import random_start, same_model, standardised
from vqgauss_tools.estimators import GaussianMixture, VectorQuantizer

WINE_STD = standardised(load_wine().data)


def numpy_hard_start(X, centres, w, reg):
    """Each vector joins its nearest centre: the centres with the clusters'
    weighted shares and floored deviations."""
    labels = ((X[:, None, :] - centres[None]) ** 2).sum(2).argmin(1)
    n = np.array([w[labels == j].sum() for j in range(len(centres))])
    mean = np.array([(w[labels == j, None] * X[labels == j]).sum(0) for j in range(len(centres))]) / n[:, None]
    sq = np.array([(w[labels == j, None] * X[labels == j] ** 2).sum(0) for j in range(len(centres))]) / n[:, None]
    return vt.from_arrays(n / n.sum(), centres, np.sqrt(sq - mean**2 + reg))


def close_models(a, b, rtol):
    for x, y in zip(vt.to_arrays(a), vt.to_arrays(b)):
        np.testing.assert_allclose(x, y, rtol=rtol, atol=rtol)


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_initial_parameters_as_scikit_learn():
    X, k = WINE_STD, 4
    rng = np.random.default_rng(3)
    w0 = rng.dirichlet(np.ones(k))
    m0 = X[rng.choice(len(X), k, replace=False)]
    p0 = rng.uniform(0.5, 2.0, (k, X.shape[1]))
    # All three given: EM starts from exactly them.
    est = GaussianMixture(k, weights_init=w0, means_init=m0, precisions_init=p0, max_iter=2).fit(X)
    want = vt.em(X, vt.from_arrays(w0, m0, 1 / np.sqrt(p0)), max_iter=2, reg_covar=1e-6)
    assert same_model(est.model_, want.model)
    # Means alone: the vectors' nearest means make the starting clusters.
    est = GaussianMixture(k, means_init=m0, max_iter=1).fit(X)
    want = vt.em(X, numpy_hard_start(X, m0, np.ones(len(X)), 1e-6), max_iter=1, reg_covar=1e-6)
    close_models(est.model_, want.model, 1e-12)
    # Weights and precisions replace the codebook start's.
    est = GaussianMixture(k, init="kmeans++", random_state=0, weights_init=w0, precisions_init=p0, max_iter=1).fit(X)
    assert est.n_iter_ == 1


def test_n_init_keeps_the_best_start():
    X, k = WINE_STD, 5
    rng = np.random.RandomState(0)
    bounds = [GaussianMixture(k, init="kmeans++", random_state=rng).fit(X).lower_bound_ for _ in range(3)]
    best = GaussianMixture(k, init="kmeans++", n_init=3, random_state=0).fit(X)
    assert best.lower_bound_ == max(bounds)
    assert len(set(bounds)) > 1  # the starts differ


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_warm_start_goes_on_from_the_last_fit():
    X, k = WINE_STD, 3
    est = GaussianMixture(k, warm_start=True, max_iter=4, tol=0.0)
    est.fit(X)
    est.fit(X)
    once = GaussianMixture(k, max_iter=8, tol=0.0).fit(X)
    assert same_model(est.model_, once.model_)


# warm_start goes on from the last fit only for the same request: a change
# of n_components or of the data's dimension starts afresh, exactly as a new
# estimator would, with no warning.
_rng = np.random.default_rng(4)
X3 = np.concatenate([_rng.normal(c, 1.0, (60, 3)) for c in (-6, 0, 6)])


@pytest.mark.parametrize(
    "first, then",
    [((2, X3), (3, X3)), ((3, X3), (2, X3)), ((2, X3), (2, X3[:, :2]))],
    ids=["more components", "fewer components", "other dimension"],
)
def test_a_changed_request_starts_afresh(first, then):
    est = vt.GaussianMixture(first[0], warm_start=True, random_state=0).fit(first[1])
    est.n_components = then[0]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no count warning that blames EM
        est.fit(then[1])
    fresh = vt.GaussianMixture(then[0], random_state=0).fit(then[1])
    assert same_model(est.model_, fresh.model_)
    assert est.n_features_in_ == then[1].shape[1]


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_sample_weight_in_fit_is_repeating_vectors():
    X = WINE_STD
    w = np.random.default_rng(4).integers(0, 4, len(X))
    rep = np.repeat(X, w, axis=0)
    start = random_start(X, 3, seed=6)
    a = GaussianMixture(3, init=start, tol=1e-8, max_iter=300).fit(X, sample_weight=w)
    b = GaussianMixture(3, init=start, tol=1e-8, max_iter=300).fit(rep)
    close_models(a.model_, b.model_, 1e-6)
    assert a.lower_bound_ == pytest.approx(b.lower_bound_, rel=1e-9)
    # Starting clusters from a codebook are weighted too.
    c = GaussianMixture(3, means_init=np.array(start.Mean), max_iter=1).fit(X, sample_weight=w)
    d = GaussianMixture(3, means_init=np.array(start.Mean), max_iter=1).fit(rep)
    close_models(c.model_, d.model_, 1e-9)
    # The quantiser: weighted k-means from a codebook, against k-means on the
    # repeated vectors.
    cb = vqgauss.RModelStage()
    cb.Cls, cb.Mean = 4, X[[0, 50, 100, 150]].tolist()
    vq_w = VectorQuantizer(4, init=cb).fit(X, sample_weight=w)
    vq_r = VectorQuantizer(4, init=cb).fit(rep)
    np.testing.assert_allclose(vq_w.cluster_centers_, vq_r.cluster_centers_, rtol=1e-9, atol=1e-12)
    assert vq_w.inertia_ == pytest.approx(vq_r.inertia_, rel=1e-9)
    assert vq_w.n_iter_ == vq_r.n_iter_


def test_quantizer_stops_by_max_iter_and_tol():
    X = WINE_STD
    cb = vqgauss.RModelStage()
    cb.Cls, cb.Mean = 5, X[:5].tolist()
    one = VectorQuantizer(5, init=cb, max_iter=1).fit(X)
    # One pass: nearest centre, then the clusters' means (NumPy reference).
    labels = ((X[:, None, :] - X[None, :5]) ** 2).sum(2).argmin(1)
    means = np.array([X[labels == j].mean(0) for j in range(5)])
    assert one.n_iter_ == 1
    np.testing.assert_allclose(one.cluster_centers_, means, rtol=1e-12, atol=1e-12)
    full = VectorQuantizer(5, init=cb).fit(X)
    assert full.n_iter_ > 1
    np.testing.assert_array_equal(full.cluster_centers_, np.array(vqgauss.TLindeBuzoGray().K_MeanGeneral(X, cb).Mean))
    assert VectorQuantizer(5, init=cb, tol=1e9).fit(X).n_iter_ == 1
    lbg = VectorQuantizer(6, max_iter=2).fit(X)
    assert lbg.n_iter_ <= 2


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_verbose_reports_on_standard_output_as_scikit_learn_does(capsys):
    GaussianMixture(4, verbose=2, max_iter=3).fit(WINE_STD)
    out, err = capsys.readouterr()
    assert err == ""
    assert "codebook: 2 clusters of 4" in out and "codebook: 4 clusters of 4" in out
    assert "Iteration 1: mean log-likelihood" in out and "Initialization 0" in out
    VectorQuantizer(3, verbose=1).fit(WINE_STD)
    out, err = capsys.readouterr()
    assert err == "" and "codebook: 3 clusters of 3" in out and "Initialization 0: 3 clusters after" in out


@pytest.mark.parametrize(
    "est, kwargs, error, says",
    [
        (GaussianMixture(2, n_init=0), {}, ValueError, "n_init"),
        (GaussianMixture(2, weights_init=[0.5, 0.25]), {}, ValueError, "sum to 1"),
        (GaussianMixture(2, weights_init=[1.0]), {}, ValueError, "weights_init must have shape"),
        (GaussianMixture(2, means_init=np.zeros((2, 3))), {}, ValueError, "means_init must have shape"),
        (GaussianMixture(2, precisions_init=-np.ones((2, 13))), {}, ValueError, "precisions_init must be positive"),
        (GaussianMixture(2), {"sample_weight": np.ones(5)}, ValueError, "one weight per vector"),
        (GaussianMixture(2, sums="blocked"), {"sample_weight": np.ones(178)}, ValueError, "blocked"),
        (VectorQuantizer(2, max_iter=0), {}, ValueError, "max_iter"),
        (VectorQuantizer(2, tol=-1.0), {}, ValueError, "tol"),
        (VectorQuantizer(2), {"sample_weight": -np.ones(178)}, ValueError, "negative"),
    ],
    ids=lambda v: v if isinstance(v, str) else "",
)
def test_fit_errors(est, kwargs, error, says):
    with pytest.raises(error, match=says):
        est.fit(WINE_STD, **kwargs)
