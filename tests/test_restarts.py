"""Where a fit starts: restarts (n_init) that explore beyond the splitting
codebook and keep the best fit as scikit-learn does, starts given by the
caller, and k-means++ in place of a codebook the data cannot support.

References: scikit-learn's KMeans and GaussianMixture with the same n_init,
and the estimators' own single-start fits drawn from the same random state.
"""

import warnings

import numpy as np
import pytest
from sklearn.cluster import KMeans
from sklearn.datasets import load_iris, load_wine
from sklearn.mixture import GaussianMixture as SkGaussianMixture
from sklearn.preprocessing import StandardScaler

from vqgauss_tools.estimators import GaussianMixture, StartWarning, VectorQuantizer

IRIS = load_iris().data
IRIS_STD = StandardScaler().fit_transform(IRIS)
WINE = load_wine().data

pytestmark = pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")


def same_model(a, b):
    return (a.Cls, a.lnGaussPrb, a.Mean, a.Var, a.lnVar) == (b.Cls, b.lnGaussPrb, b.Mean, b.Var, b.lnVar)


def inertia(est, X):
    return est.inertia_


def mean_loglik(est, X):
    return est.score(X)


# The splitting codebook alone ends in a poor optimum on these sets (the
# issue's figures); ten restarts reach scikit-learn's own n_init=10 fit.
@pytest.mark.parametrize(
    "X, ours, theirs, criterion, alone",
    [
        (IRIS_STD, VectorQuantizer(3), KMeans(3), inertia, 191.0247),
        (WINE, VectorQuantizer(3), KMeans(3), inertia, 2.633555e6),
        (IRIS_STD, GaussianMixture(3), SkGaussianMixture(3, covariance_type="diag"), mean_loglik, -3.00961),
    ],
    ids=["quantizer-iris-std", "quantizer-wine", "mixture-iris-std"],
)
def test_restarts_escape_the_codebooks_optimum(X, ours, theirs, criterion, alone):
    assert criterion(ours.fit(X), X) == pytest.approx(alone, rel=1e-6)
    best = criterion(ours.set_params(n_init=10, random_state=0).fit(X), X)
    reached = criterion(theirs.set_params(n_init=10, random_state=0).fit(X), X)
    assert best == pytest.approx(reached, rel=1e-8)


@pytest.mark.parametrize("make, criterion", [
    (lambda **kw: VectorQuantizer(5, **kw), lambda e: -e.inertia_),
    (lambda **kw: GaussianMixture(5, **kw), lambda e: e.lower_bound_),
], ids=["quantizer", "mixture"])
def test_the_codebook_starts_first_then_k_means_plus_plus_and_the_first_best_is_kept(make, criterion):
    X = StandardScaler().fit_transform(WINE)
    rng = np.random.RandomState(0)
    singles = [make().fit(X)] + [make(init="kmeans++", random_state=rng).fit(X) for _ in range(3)]
    scores = [criterion(e) for e in singles]
    assert len(set(scores)) > 1  # the starts differ
    kept = singles[scores.index(max(scores))]
    best = make(n_init=4, random_state=0).fit(X)
    assert same_model(best.model_, kept.model_)
    assert criterion(best) == max(scores) and best.n_iter_ == kept.n_iter_


def test_auto_is_kmeans_rule():
    # Ten starts for "random", one otherwise.
    X = StandardScaler().fit_transform(WINE)
    auto = VectorQuantizer(4, init="random", random_state=1).fit(X)
    assert same_model(auto.model_, VectorQuantizer(4, init="random", n_init=10, random_state=1).fit(X).model_)
    assert same_model(VectorQuantizer(4).fit(X).model_, VectorQuantizer(4, n_init=1).fit(X).model_)


def test_a_given_start_is_fitted_once_with_a_warning():
    X = StandardScaler().fit_transform(WINE)
    start = GaussianMixture(3).fit(X).model_
    for make in (lambda n: VectorQuantizer(3, init=start, n_init=n),
                 lambda n: GaussianMixture(3, init=start, n_init=n),
                 lambda n: GaussianMixture(3, means_init=start.Mean, n_init=n)):
        once = make(1).fit(X)
        with pytest.warns(RuntimeWarning, match="once, not n_init=3"):
            again = make(3).fit(X)
        assert same_model(again.model_, once.model_)


@pytest.mark.parametrize("value, error, says", [
    (0, ValueError, "n_init must be at least 1, got 0"),
    ("10", TypeError, "n_init must be a positive int or 'auto', got '10'"),
    (2.0, TypeError, "got 2.0"),
    (True, TypeError, "got True"),
])
def test_bad_n_init(value, error, says):
    with pytest.raises(error, match=says):
        VectorQuantizer(2, n_init=value).fit(WINE)


# ------------------------------------------------ too few vectors for "lbg"


@pytest.mark.parametrize("make, word", [(GaussianMixture, "components"), (VectorQuantizer, "clusters")])
@pytest.mark.parametrize("n_init", [1, 3])
def test_too_few_vectors_per_cluster_start_from_k_means_plus_plus(make, word, n_init):
    # scikit-learn fits 20 components to iris; the codebook would need 240
    # vectors, so every start is a k-means++ one, with one warning.
    with pytest.warns(StartWarning) as caught:
        est = make(20, n_init=n_init, random_state=0).fit(IRIS)
    assert len(caught) == 1 and caught[0].filename == __file__
    message = str(caught[0].message)
    assert f"12 vectors per {word[:-1]}: 150 vectors for 20 {word}" in message
    assert "k-means++" in message and "init='kmeans++'" in message
    with warnings.catch_warnings():
        warnings.simplefilter("error", StartWarning)
        asked = make(20, init="kmeans++", n_init=n_init, random_state=0).fit(IRIS)
    assert same_model(est.model_, asked.model_)


def test_the_rule_counts_the_vectors_of_positive_weight():
    X = StandardScaler().fit_transform(WINE)
    w = np.zeros(len(X))
    w[:40] = 1.0  # 40 vectors that count: enough for 3 clusters, not for 4
    with warnings.catch_warnings():
        warnings.simplefilter("error", StartWarning)
        VectorQuantizer(3).fit(X, sample_weight=w)
    with pytest.warns(StartWarning, match="40 vectors for 4 clusters"):
        VectorQuantizer(4, random_state=0).fit(X, sample_weight=w)

