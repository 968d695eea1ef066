"""The scikit-learn estimators, GaussianMixture and VectorQuantizer: their
fits against the functions they are made of, where a fit starts (the
splitting codebook, given parameters, restarts, k-means++ where the
codebook cannot serve), the fitting controls (warm_start, sample_weight,
the quantiser's stop, verbose output), streamed training with partial_fit,
and scikit-learn's conventions.  What they refuse is in
test_tools_refusals.py.

References: em() and the splitting codebook from the same start, and
K_MeanGeneral; scikit-learn's own KMeans and GaussianMixture with the same
n_init, loaded with the same parameters, and its check_estimator; NumPy's
hard assignment; fits on repeated vectors in place of integer weights; for
the streams, vt.stats and vt.m_step by hand and math.fsum of the members
of each cluster.
"""

import copy
import math
import pickle
import warnings

import numpy as np
import pytest
import sklearn
from sklearn.base import clone
from sklearn.cluster import KMeans
from sklearn.datasets import load_digits, load_iris, load_wine
from sklearn.exceptions import NotFittedError
from sklearn.mixture import GaussianMixture as SkGaussianMixture
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import check_estimator

import reference as ref
import vqgauss
import vqgauss_tools as vt
from conftest import DATASETS, em_alg_start, random_start, record_bits, same_model, sklearn_loaded
from vqgauss_tools.estimators import (
    NOT_APPLICABLE_CHECKS,
    ComponentCountWarning,
    GaussianMixture,
    StartWarning,
    VectorQuantizer,
)

WINE = load_wine().data
WINE_STD = (WINE - WINE.mean(0)) / WINE.std(0)
IRIS = load_iris().data
IRIS_STD = (IRIS - IRIS.mean(0)) / IRIS.std(0)


# ---------------------------------------------------------------- fits


@pytest.mark.parametrize("init", ["lbg", "random", "kmeans++", "model", "codebook"])
def test_gaussian_mixture_inits(init):
    if init == "model":
        init = vqgauss.TGaussianMixture().EM_Alg(WINE_STD, 3)
    elif init == "codebook":
        init = vqgauss.TLindeBuzoGray().RandomInitPoint(WINE_STD.tolist(), 3)
    a = GaussianMixture(3, init=init, random_state=0).fit(WINE_STD)
    b = GaussianMixture(3, init=init, random_state=0).fit(WINE_STD)
    assert record_bits(a.model_) == record_bits(b.model_)
    assert a.weights_.shape == (3,) and a.means_.shape == a.covariances_.shape == (3, 13)
    np.testing.assert_allclose(a.precisions_cholesky_**-2, a.covariances_, rtol=1e-14)
    assert a.converged_ and a.n_iter_ >= 1 and a.lower_bound_ == a.lower_bounds_[-1]
    # EM does not lose likelihood: the fit scores at least the model that
    # entered its last scored iteration.
    assert a.score(WINE_STD) >= a.lower_bound_ - 1e-12


def test_gaussian_mixture_from_a_complete_model_starts_there():
    start = em_alg_start(WINE, 3)
    est = GaussianMixture(3, init=start, max_iter=200, tol=1e-4).fit(WINE)
    assert record_bits(est.model_) == record_bits(vt.em(WINE, start, max_iter=200, tol=1e-4, reg_covar=1e-6).model)


@pytest.mark.parametrize(
    "X,k",
    [(WINE, 3), (WINE_STD, 5), (np.array(DATASETS["blobs5d"]), 3), (np.array(DATASETS["one_dim"]), 2)],
    ids=["wine3", "wine_std5", "blobs5d", "one_dim"],
)
def test_criteria_are_scikit_learns_on_the_same_model(X, k):
    est = GaussianMixture(k).fit(X)
    sk = sklearn_loaded(est.model_, X)
    for crit in ("bic", "aic", "score"):
        assert getattr(est, crit)(X) == pytest.approx(getattr(sk, crit)(X), rel=1e-9)


def test_gaussian_mixture_sample():
    est = GaussianMixture(2, random_state=3).fit(WINE_STD)
    X, y = est.sample(500)
    assert X.shape == (500, 13) and y.shape == (500,) and set(y) <= {0, 1}
    assert np.array_equal(est.sample(500)[0], X)  # seeded by random_state


def test_vector_quantizer_is_the_splitting_codebook():
    X = WINE_STD
    vq = VectorQuantizer(4).fit(X)
    cb = vqgauss.TLindeBuzoGray().LindeBuzoGray_N(X, 4)
    np.testing.assert_array_equal(vq.cluster_centers_, np.array(cb.Mean))
    labels, dist = vt.assign(cb, X)
    np.testing.assert_array_equal(vq.labels_, labels)
    np.testing.assert_array_equal(vq.predict(X), labels)
    d = vq.transform(X)
    np.testing.assert_array_equal(d.min(axis=1), dist)
    assert vq.inertia_ == pytest.approx((dist**2).sum(), rel=1e-12)
    assert vq.score(X) == -vq.inertia_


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


def test_fewer_components_warn():
    # A block of one repeated vector is a cluster with no spread: without a
    # variance floor the start drops it, as EM_Alg does (the default floor
    # keeps it), and k-means keeps its far empty centre out.
    rng = np.random.default_rng(5)
    X = np.concatenate([rng.normal(0, 1, (40, 2)), rng.normal(8, 1, (40, 2)), np.full((30, 2), 20.0)])
    with pytest.warns(ComponentCountWarning, match="2 components came back, 3"):
        est = GaussianMixture(3, reg_covar=0).fit(X)
    assert est.weights_.shape == (2,)
    assert GaussianMixture(3).fit(X).weights_.shape == (3,)
    far = vqgauss.RModelStage()
    far.Cls, far.Mean = 3, [[0.0, 0.0], [8.0, 8.0], [1e6, 1e6]]
    with pytest.warns(ComponentCountWarning, match="2 clusters came back, 3"):
        vq = VectorQuantizer(3, init=far).fit(X[:80])
    assert vq.cluster_centers_.shape == (2, 2)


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


# ------------------------------------------------------ starts and restarts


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
    X = WINE_STD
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
    X = WINE_STD
    auto = VectorQuantizer(4, init="random", random_state=1).fit(X)
    assert same_model(auto.model_, VectorQuantizer(4, init="random", n_init=10, random_state=1).fit(X).model_)
    assert same_model(VectorQuantizer(4).fit(X).model_, VectorQuantizer(4, n_init=1).fit(X).model_)


def test_a_given_start_is_fitted_once_with_a_warning():
    X = WINE_STD
    start = GaussianMixture(3).fit(X).model_
    for make in (lambda n: VectorQuantizer(3, init=start, n_init=n),
                 lambda n: GaussianMixture(3, init=start, n_init=n),
                 lambda n: GaussianMixture(3, means_init=start.Mean, n_init=n)):
        once = make(1).fit(X)
        with pytest.warns(RuntimeWarning, match="once, not n_init=3"):
            again = make(3).fit(X)
        assert same_model(again.model_, once.model_)


# Too few vectors for the splitting codebook (init="lbg").


@pytest.mark.parametrize("make, word", [(GaussianMixture, "components"), (VectorQuantizer, "clusters")])
@pytest.mark.parametrize("n_init", [1, 3])
def test_too_few_vectors_per_cluster_start_from_k_means_plus_plus(make, word, n_init, capfd):
    # scikit-learn fits 20 components to iris; the codebook would need 240
    # vectors, so every start is a k-means++ one, with one warning, chosen
    # before the splitting driver could print its refusal.
    with pytest.warns(StartWarning) as caught:
        est = make(20, n_init=n_init, random_state=0).fit(IRIS)
    assert capfd.readouterr().out == ""
    assert len(caught) == 1 and caught[0].filename == __file__
    message = str(caught[0].message)
    assert f"12 vectors per {word[:-1]}: 150 vectors for 20 {word}" in message
    assert "k-means++" in message and "init='kmeans++'" in message
    with warnings.catch_warnings():
        warnings.simplefilter("error", StartWarning)
        asked = make(20, init="kmeans++", n_init=n_init, random_state=0).fit(IRIS)
    assert same_model(est.model_, asked.model_)


def test_the_rule_counts_the_vectors_of_positive_weight():
    X = WINE_STD
    w = np.zeros(len(X))
    w[:40] = 1.0  # 40 vectors that count: enough for 3 clusters, not for 4
    with warnings.catch_warnings():
        warnings.simplefilter("error", StartWarning)
        VectorQuantizer(3).fit(X, sample_weight=w)
    with pytest.warns(StartWarning, match="40 vectors for 4 clusters"):
        VectorQuantizer(4, random_state=0).fit(X, sample_weight=w)


# ------------------------------------------------ warm_start and weights


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_warm_start_goes_on_from_the_last_fit():
    X, k = WINE_STD, 3
    est = GaussianMixture(k, warm_start=True, max_iter=4, tol=0.0)
    est.fit(X)
    est.fit(X)
    once = GaussianMixture(k, max_iter=8, tol=0.0).fit(X)
    assert same_model(est.model_, once.model_)


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_warm_start_goes_on_from_a_stream():
    # The streamed model is the last fitting's, wherever the stream began.
    est = GaussianMixture(3, warm_start=True, max_iter=1, tol=0.0)
    for b in BATCHES * 2:
        est.partial_fit(b)
    streamed = est.model_
    est.fit(SHUFFLED)
    from_stream = GaussianMixture(3, init=streamed, max_iter=1, tol=0.0).fit(SHUFFLED)
    assert same_model(est.model_, from_stream.model_)
    assert not same_model(est.model_, GaussianMixture(3, max_iter=1, tol=0.0).fit(SHUFFLED).model_)


# warm_start goes on from the last fit only for the same request: a change
# of n_components or of the data's dimension starts afresh, exactly as a new
# estimator would, with no warning.
_rng = np.random.default_rng(4)
X3 = np.concatenate([_rng.normal(c, 1.0, (60, 3)) for c in (-6, 0, 6)])


@pytest.mark.parametrize("method", ["fit", "partial_fit"])
@pytest.mark.parametrize(
    "first, then",
    [((2, X3), (3, X3)), ((3, X3), (2, X3)), ((2, X3), (2, X3[:, :2]))],
    ids=["more components", "fewer components", "other dimension"],
)
def test_a_changed_request_starts_afresh(first, then, method):
    est = vt.GaussianMixture(first[0], warm_start=True, random_state=0)
    getattr(est, method)(first[1])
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


def test_unit_weights_stop_where_k_means_stops():
    # The weighted quantiser runs k-means of its own; with every weight 1 it
    # is the unweighted fit bit for bit, stop rule included: with tol at
    # exactly a pass's movement of the centres (the transcription's measure)
    # both stop after that pass, and just below it both go on.
    cb = vqgauss.RModelStage()
    cb.Cls, cb.Mean = 2, WINE_STD[::17][:2].tolist()
    before = cb.Mean
    for passes in (1, 2, 3):
        after = VectorQuantizer(2, init=cb, max_iter=passes).fit(WINE_STD).cluster_centers_.tolist()
        moved = ref.ClastersDistance(ref.RModelStage(Cls=2, Mean=before), ref.RModelStage(Cls=len(after), Mean=after))
        for tol, stops in ((moved, True), (math.nextafter(moved, 0.0), False)):
            plain = VectorQuantizer(2, init=cb, tol=tol).fit(WINE_STD)
            weighted = VectorQuantizer(2, init=cb, tol=tol).fit(WINE_STD, sample_weight=np.ones(len(WINE_STD)))
            assert (plain.n_iter_ == passes) == stops
            assert weighted.n_iter_ == plain.n_iter_
            np.testing.assert_array_equal(weighted.cluster_centers_, plain.cluster_centers_)
        before = after


# ------------------------------------------------- streams: partial_fit
#
# Each call re-estimates from the sums of every batch so far, bit for bit as
# vt.m_step of the summed statistics (the mixture) and as the exact means of
# all members so far (the quantiser), and follows scikit-learn's conventions
# for the first call and n_features_in_.

# Shuffled, so that every batch holds every kind of wine.
SHUFFLED = WINE_STD[np.random.default_rng(0).permutation(len(WINE_STD))]
BATCHES = np.array_split(SHUFFLED, [70, 120])


@pytest.fixture(scope="module")
def stream_start():
    return GaussianMixture(4).fit(SHUFFLED).model_


@pytest.mark.parametrize("reg_covar, weighted, sums", [
    (1e-6, False, "ordered"),
    (0.0, True, "ordered"),
    (1e-6, False, "blocked"),
])
def test_mixture_calls_are_the_m_step_of_the_summed_statistics(stream_start, reg_covar, weighted, sums):
    rng = np.random.default_rng(1)
    weights = [rng.uniform(0.5, 2.0, len(b)) if weighted else None for b in BATCHES]
    est = GaussianMixture(4, init=stream_start, reg_covar=reg_covar, sums=None if weighted else sums)
    model, totals = stream_start, []
    for b, w in zip(BATCHES, weights):
        est.partial_fit(b, sample_weight=w)
        totals.append(vt.stats(model, b, sample_weight=w, sums=sums))
        model = vt.m_step(sum(totals), reg_covar=reg_covar).model
        assert same_model(est.model_, model)
    assert est.n_iter_ == 3
    assert est.lower_bound_ == sum(totals).loglik / sum(totals).count


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_a_mixture_stream_of_one_batch_is_one_em_iteration_from_the_start():
    one = GaussianMixture(4).partial_fit(SHUFFLED)
    assert same_model(one.model_, GaussianMixture(4, max_iter=1).fit(SHUFFLED).model_)
    assert one.n_features_in_ == SHUFFLED.shape[1] and one.n_iter_ == 1


@pytest.mark.filterwarnings("ignore::vqgauss_tools.ComponentCountWarning")
def test_a_component_dropped_in_a_stream_leaves_its_sums():
    # Without a floor the component on a repeated vector collapses at once;
    # the stream goes on with the sums of the others.
    rng = np.random.default_rng(2)
    X = np.vstack([rng.normal(size=(60, 2)), np.full((30, 2), 9.0)])[rng.permutation(90)]
    start = vt.from_arrays(np.full(3, 1 / 3), [[-1.0, 0.0], [1.0, 0.0], [9.0, 9.0]], np.ones((3, 2)))
    est = GaussianMixture(3, init=start, reg_covar=0.0)
    first = vt.stats(start, X[:45])
    model, kept = vt.m_step(first)
    assert model.Cls == 2
    left = vt.Stats(first.n[kept], first.first[kept], first.second[kept], first.count, first.loglik)
    for b in (X[:45], X[45:]):
        est.partial_fit(b)
    assert same_model(est.model_, vt.m_step(left + vt.stats(model, X[45:])).model)


def stream_centres(batches, codebooks):
    """Each cluster's mean over its members so far, each batch assigned to
    the codebook of its call: a batch's members summed in data order (as
    blocked sums sum a block), those sums added exactly (math.fsum), and
    divided once."""
    C, D = codebooks[0].Cls, batches[0].shape[1]
    partial, counts = [[[] for _ in range(D)] for _ in range(C)], np.zeros(C, dtype=int)
    for b, cb in zip(batches, codebooks):
        labels = vt.assign(cb, b)[0]
        for j in range(C):
            members = b[labels == j]
            counts[j] += len(members)
            for d in range(D):
                total = 0.0
                for x in members[:, d]:
                    total += float(x)
                partial[j][d].append(total)
    return [[math.fsum(partial[j][d]) / counts[j] for d in range(D)] for j in range(C) if counts[j]]


def test_quantizer_centres_are_the_exact_means_of_every_member_so_far():
    start = VectorQuantizer(5, init="kmeans++", random_state=0).fit(SHUFFLED).model_
    est = VectorQuantizer(5, init=start)
    codebooks = [start]
    for i, b in enumerate(BATCHES):
        est.partial_fit(b)
        assert est.model_.Mean == stream_centres(BATCHES[: i + 1], codebooks)
        codebooks.append(est.model_)
    # labels_ and inertia_ are the last batch's under the new centres
    np.testing.assert_array_equal(est.labels_, est.predict(BATCHES[-1]))
    assert est.inertia_ == pytest.approx(-est.score(BATCHES[-1]), rel=1e-12)
    assert est.n_steps_ == 3


def test_a_quantizer_stream_of_one_batch_is_one_blocked_k_means_pass():
    X = load_digits().data
    codebook = VectorQuantizer(10).fit(X).model_
    one_pass = VectorQuantizer(10, init=codebook, max_iter=1, sums="blocked").fit(X).model_
    assert same_model(VectorQuantizer(10, init=codebook).partial_fit(X).model_, one_pass)
    # the default start is fit's own codebook, computed from the first batch
    assert same_model(VectorQuantizer(10).partial_fit(X).model_, one_pass)


def test_quantizer_drops_what_k_means_drops():
    # A far centre that no vector joins is dropped, and its (empty) sums too.
    start = vt.from_arrays(np.full(3, 1 / 3), np.vstack([SHUFFLED[:2], np.full((1, 13), 1e3)]), np.ones((3, 13)))
    est = VectorQuantizer(3, init=start)
    with pytest.warns(vt.ComponentCountWarning, match="2 clusters came back, 3"):
        after_one = est.partial_fit(BATCHES[0]).model_
    with pytest.warns(vt.ComponentCountWarning):
        est.partial_fit(BATCHES[1])
    assert est.cluster_centers_.shape == (2, 13)
    assert est.model_.Mean == stream_centres(BATCHES[:2], [start, after_one])
    # a column name for each centre kept, as transform gives them
    assert est.get_feature_names_out().tolist() == ["vectorquantizer0", "vectorquantizer1"]


@pytest.mark.parametrize("make", [lambda: GaussianMixture(3), lambda: VectorQuantizer(3)], ids=["mixture", "quantizer"])
def test_first_call_fixes_the_features_and_fit_starts_a_new_stream(make):
    est = make().partial_fit(BATCHES[0])
    assert est.n_features_in_ == 13
    with pytest.raises(ValueError, match="13 features"):
        est.partial_fit(BATCHES[1][:, :5])
    # fit gives the start of the next stream, whose sums begin afresh
    fitted = est.fit(SHUFFLED).model_
    est.partial_fit(BATCHES[1])
    fresh = make().set_params(init=fitted).partial_fit(BATCHES[1])
    assert same_model(est.model_, fresh.model_)


def assert_same_fitted_attributes(est, alone):
    """The same public fitted attributes, with the same values, bit for bit."""
    ours, theirs = (
        {k: v for k, v in vars(e).items() if k.endswith("_") and not k.startswith("_")} for e in (est, alone)
    )
    assert sorted(ours) == sorted(theirs)
    for name, value in ours.items():
        if isinstance(value, vqgauss.RModelStage):
            assert same_model(value, theirs[name]), name
        else:
            np.testing.assert_array_equal(value, theirs[name], err_msg=name)


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize("make", [lambda: GaussianMixture(3), lambda: VectorQuantizer(3)], ids=["mixture", "quantizer"])
def test_each_way_of_fitting_leaves_only_its_own_attributes(make):
    # What the stream set (the quantiser's n_steps_) does not outlive a fit,
    # nor what the fit set (converged_, lower_bounds_, the quantiser's
    # n_iter_) the stream that follows: each ends as if it were the first.
    est = make()
    for b in BATCHES:
        est.partial_fit(b)
    est.fit(SHUFFLED)
    assert_same_fitted_attributes(est, make().fit(SHUFFLED))
    fitted = est.model_
    est.partial_fit(BATCHES[0])
    assert_same_fitted_attributes(est, make().set_params(init=fitted).partial_fit(BATCHES[0]))


@pytest.mark.parametrize("est", [GaussianMixture(3), VectorQuantizer(3)], ids=["mixture", "quantizer"])
def test_a_first_batch_smaller_than_the_model_is_refused(est):
    with pytest.raises(ValueError, match="n_samples = 2"):
        est.partial_fit(SHUFFLED[:2])
    assert not hasattr(est, "model_")


def test_a_dask_array_is_refused_before_it_is_loaded():
    da = pytest.importorskip("dask.array")
    with pytest.raises(TypeError, match="batch in memory, got a Dask array"):
        GaussianMixture(3).partial_fit(da.from_array(SHUFFLED, chunks=50))


# ------------------------------------------------ scikit-learn's conventions


def test_pipeline_clone_and_pickle():
    pipe = make_pipeline(StandardScaler(), GaussianMixture(3)).fit(WINE)
    assert pipe.score(WINE) == pytest.approx(GaussianMixture(3).fit(WINE_STD).score(WINE_STD), rel=1e-12)
    labels = make_pipeline(StandardScaler(), VectorQuantizer(3)).fit_predict(WINE)
    assert labels.shape == (178,)

    start = em_alg_start(WINE_STD, 3)
    est = GaussianMixture(3, init=start, random_state=1)
    c = clone(est)
    assert c.get_params()["random_state"] == 1 and record_bits(c.init) == record_bits(start)
    assert not hasattr(c, "model_")

    fitted = GaussianMixture(3).fit(WINE_STD)
    back = pickle.loads(pickle.dumps(fitted))
    np.testing.assert_array_equal(back.score_samples(WINE_STD), fitted.score_samples(WINE_STD))
    assert record_bits(copy.deepcopy(fitted).model_) == record_bits(fitted.model_)


# The quantiser's distances are named as KMeans names its own, one column
# per cluster, and come back as a frame when scikit-learn is asked for one;
# the numbers are the plain transform's either way.
QUANTIZER_NAMES = ["vectorquantizer0", "vectorquantizer1", "vectorquantizer2"]


def test_quantizer_names_its_distances_and_gives_frames():
    pd = pytest.importorskip("pandas")
    frame = load_wine(as_frame=True).data.iloc[::-1]  # an index of its own, kept
    pipe = make_pipeline(StandardScaler(), VectorQuantizer(3)).fit(frame)
    assert pipe.get_feature_names_out().tolist() == QUANTIZER_NAMES
    plain = pipe.transform(frame)
    assert isinstance(plain, np.ndarray)

    framed = [
        clone(pipe).set_output(transform="pandas").fit(frame).transform(frame),
        VectorQuantizer(3).set_output(transform="pandas").fit_transform(pipe[0].transform(frame)),
    ]
    with sklearn.config_context(transform_output="pandas"):
        framed.append(clone(pipe).fit(frame).transform(frame))
    for got in framed:
        assert isinstance(got, pd.DataFrame) and got.columns.tolist() == QUANTIZER_NAMES
        np.testing.assert_array_equal(got.to_numpy(), plain)
    assert framed[0].index.equals(frame.index)

    with pytest.raises(NotFittedError):
        VectorQuantizer(3).get_feature_names_out()


ESTIMATORS = [GaussianMixture(), VectorQuantizer(), GaussianMixture(init="kmeans++"), VectorQuantizer(init="kmeans++")]


@pytest.mark.parametrize("est", ESTIMATORS, ids=repr)
def test_check_estimator(est):
    # Every check applies, with either start, but the weighted quantiser's
    # equivalence with repeated vectors, whose start differs (its reason is
    # in NOT_APPLICABLE_CHECKS).
    expected = NOT_APPLICABLE_CHECKS[type(est).__name__]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        results = check_estimator(est, expected_failed_checks=expected, on_skip=None)
    statuses = {r["check_name"]: r["status"] for r in results}
    assert not [n for n, s in statuses.items() if s == "failed"]
    # Every check declared not applicable really fails for that reason.
    assert all(statuses[n] == "xfail" for n in expected)


def test_a_splitting_codebook_that_stops_short_in_one_dimension_says_what_to_do():
    # In one dimension each split shifts every boundary until a cluster
    # elsewhere falls below the drop threshold: the codebook stops at 19 of
    # 100 on ordinary data, and the warning names the start that goes on.
    Z = np.random.default_rng(0).normal(size=(12000, 1))
    with pytest.warns(ComponentCountWarning) as said:
        short = VectorQuantizer(100, random_state=0).fit(Z)
    assert [str(w.message)[:58] for w in said] == [
        "the splitting codebook stopped at 19 of 100 clusters, as k",
        "19 clusters came back, 100 were asked for",
    ]
    assert "init='kmeans++'" in str(said[0].message)
    with pytest.warns(ComponentCountWarning, match=r"^\d+ clusters came back, 100"):
        full = VectorQuantizer(100, init="kmeans++", random_state=0).fit(Z)
    assert len(full.cluster_centers_) > 4 * len(short.cluster_centers_)
    assert full.inertia_ < short.inertia_ / 10
