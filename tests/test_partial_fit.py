"""Streamed training with partial_fit: each call re-estimates from the sums of
every batch so far, bit for bit as vt.m_step of the summed statistics (the
mixture) and as the exact means of all members so far (the quantiser), and
follows scikit-learn's conventions for the first call and n_features_in_.

References: vt.stats and vt.m_step by hand, math.fsum of the members of
each cluster, and the estimators' own one-shot fits of a single iteration.
"""

import math

import numpy as np
import pytest
from sklearn.datasets import load_digits, load_wine
from sklearn.preprocessing import StandardScaler

import vqgauss_tools as vt
from vqgauss_tools.estimators import GaussianMixture, VectorQuantizer

WINE_STD = StandardScaler().fit_transform(load_wine().data)
# Shuffled, so that every batch holds every kind of wine.
SHUFFLED = WINE_STD[np.random.default_rng(0).permutation(len(WINE_STD))]
BATCHES = np.array_split(SHUFFLED, [70, 120])

pytestmark = pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")


def bits(m):
    return (m.Cls, m.lnGaussPrb, m.Mean, m.Var, m.lnVar)


@pytest.fixture(scope="module")
def start():
    return GaussianMixture(4).fit(SHUFFLED).model_


# ------------------------------------------------------------ the mixture


@pytest.mark.parametrize("reg_covar, weighted, sums", [
    (1e-6, False, "ordered"),
    (0.0, True, "ordered"),
    (1e-6, False, "blocked"),
])
def test_mixture_calls_are_the_m_step_of_the_summed_statistics(start, reg_covar, weighted, sums):
    rng = np.random.default_rng(1)
    weights = [rng.uniform(0.5, 2.0, len(b)) if weighted else None for b in BATCHES]
    est = GaussianMixture(4, init=start, reg_covar=reg_covar, sums=None if weighted else sums)
    model, totals = start, []
    for b, w in zip(BATCHES, weights):
        est.partial_fit(b, sample_weight=w)
        totals.append(vt.stats(model, b, sample_weight=w, sums=sums))
        model = vt.m_step(sum(totals), reg_covar=reg_covar).model
        assert bits(est.model_) == bits(model)
    assert est.n_iter_ == 3
    assert est.lower_bound_ == sum(totals).loglik / sum(totals).count


def test_a_mixture_stream_of_one_batch_is_one_em_iteration_from_the_start():
    one = GaussianMixture(4).partial_fit(SHUFFLED)
    assert bits(one.model_) == bits(GaussianMixture(4, max_iter=1).fit(SHUFFLED).model_)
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
    assert bits(est.model_) == bits(vt.m_step(left + vt.stats(model, X[45:])).model)


# ------------------------------------------------------------ the quantiser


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
    assert bits(VectorQuantizer(10, init=codebook).partial_fit(X).model_) == bits(one_pass)
    # the default start is fit's own codebook, computed from the first batch
    assert bits(VectorQuantizer(10).partial_fit(X).model_) == bits(one_pass)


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


# ------------------------------------------------------------ conventions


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
    assert bits(est.model_) == bits(fresh.model_)


@pytest.mark.parametrize("est", [GaussianMixture(3), VectorQuantizer(3)], ids=["mixture", "quantizer"])
def test_a_first_batch_smaller_than_the_model_is_refused(est):
    with pytest.raises(ValueError, match="n_samples = 2"):
        est.partial_fit(SHUFFLED[:2])
    assert not hasattr(est, "model_")


def test_a_dask_array_is_refused_before_it_is_loaded():
    da = pytest.importorskip("dask.array")
    with pytest.raises(TypeError, match="batch in memory, got a Dask array"):
        GaussianMixture(3).partial_fit(da.from_array(SHUFFLED, chunks=50))
