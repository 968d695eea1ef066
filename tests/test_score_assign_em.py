"""vqgauss_tools' functions on models: per-vector scores, posteriors and
predictions, assignment to the nearest centre, EM from any start under
either stop rule, and the seed of the C library's generator.

scikit-learn's GaussianMixture, loaded with the same parameters, is the
independent reference for the densities and posteriors; EM_Alg itself is
the reference for em(stop="em_alg"); plain NumPy sums in the quantiser's
order are the reference for assignment distances.  What these functions
refuse is in test_tools_refusals.py; that no thread count changes their
results, in test_exact_parallel.py.
"""

import math
import os
import signal

import numpy as np
import pytest
from sklearn.datasets import load_wine
from sklearn.mixture import GaussianMixture as SkGaussianMixture

import reference as ref
import vqgauss
import vqgauss_tools as vt
from conftest import DATASETS, em_alg_start, record_bits, sklearn_loaded, small_model
from vqgauss_tools.estimators import GaussianMixture

WINE = load_wine().data
WINE_STD = (WINE - WINE.mean(0)) / WINE.std(0)


# ------------------------------------------------------------- scoring


@pytest.mark.parametrize(
    "X,k",
    [(WINE, 3), (WINE_STD, 5), (np.array(DATASETS["blobs5d"]), 3), (np.array(DATASETS["one_dim"]), 2)],
    ids=["wine3", "wine_std5", "blobs5d", "one_dim"],
)
def test_scores_equal_scikit_learn_loaded_with_the_same_model(X, k):
    model = vqgauss.TGaussianMixture().EM_Alg(X, k)
    sk = sklearn_loaded(model, X)
    np.testing.assert_allclose(vt.score_samples(model, X), sk.score_samples(X), rtol=1e-9, atol=0)
    np.testing.assert_allclose(vt.predict_proba(model, X), sk.predict_proba(X), rtol=1e-9, atol=1e-300)
    np.testing.assert_array_equal(vt.predict(model, X), sk.predict(X))


def test_each_vector_scores_the_same_alone_and_in_any_block():
    # Vectors are scored several at a time against the model (and in chunks
    # of 64 across threads); a vector's bits must not depend on its place.
    r = np.random.default_rng(4)
    model = vt.from_arrays(r.dirichlet(np.ones(37)), r.normal(size=(37, 6)) * 3, r.uniform(0.3, 2.0, (37, 6)))
    X = r.normal(size=(131, 6)) * 4
    scores, post = vt.score_samples(model, X), vt.predict_proba(model, X)
    for i in (0, 3, 4, 63, 64, 129, 130):
        for part in (X[i : i + 1], X[i - 2 : i + 1] if i >= 2 else X[i : i + 1]):
            assert vt.score_samples(model, part)[-1] == scores[i]
            assert (vt.predict_proba(model, part)[-1] == post[i]).all()


def test_scores_and_posteriors_are_the_plain_log_sum_exp_bit_for_bit():
    # 64 components, some near each vector and most far below it: the terms
    # that cannot change the sum are never computed, and the bits must be
    # those of adding every term in component order from the largest.
    r = np.random.default_rng(11)
    K, D = 64, 5
    model = vt.from_arrays(r.dirichlet(np.ones(K)), r.normal(size=(K, D)) * 6, r.uniform(0.2, 3.0, (K, D)))
    X = np.vstack([r.normal(size=(37, D)) * 6, model.Mean[5], np.full(D, 40.0)])
    rec = ref.from_record(model)
    want_score, want_post = [], []
    for t in range(len(X)):
        lp = [0.0] * K
        ref.PrbState(X.tolist(), rec, lp, t)
        top = max(lp)
        s = 0.0
        for v in lp:
            s += ref.c_exp(v - top)
        lse = top + ref.c_log(s)
        want_score.append(lse - 0.5 * D * math.log(2.0 * math.pi))
        want_post.append([ref.c_exp(v - lse) for v in lp])
    assert vt.score_samples(model, X).tolist() == want_score
    assert vt.predict_proba(model, X).tolist() == want_post


def test_score_samples_hand_worked_and_numpy_out():
    # One standard normal component: ln N(0 | 0, 1) = -ln(2 pi) / 2; at 2 it
    # is that less 2.  Data as a list of lists, the answer as arrays.
    m = vt.from_arrays([1.0], [[0.0]], [[1.0]])
    got = vt.score_samples(m, [[0.0], [2.0]])
    assert isinstance(got, np.ndarray) and got.dtype == np.float64 and got.shape == (2,)
    assert got.tolist() == [-0.5 * math.log(2 * math.pi), -0.5 * math.log(2 * math.pi) - 2.0]
    post = vt.predict_proba(small_model(), [[0.0, 0.0], [4.0, 1.0], [9.0, 9.0]])
    assert post.shape == (3, 2)
    np.testing.assert_allclose(post.sum(axis=1), 1.0, rtol=1e-14)
    assert vt.predict(small_model(), [[0.0, 0.0], [4.0, 1.0]]).tolist() == [0, 1]
    # No vectors: empty answers of the right shapes.
    assert vt.score_samples(m, []).shape == (0,)
    assert vt.predict_proba(small_model(), np.empty((0, 2))).shape == (0, 2)


def exact_distances(X, centres):
    """Distances summed over the components in order, as the quantiser does."""
    acc = np.zeros((len(X), len(centres)))
    for k in range(X.shape[1]):
        d = X[:, k, None] - centres[None, :, k]
        acc += d * d
    return np.sqrt(acc)


@pytest.mark.parametrize("name", ["grid_ties", "quantised", "blobs3d", "offset_1e6"])
def test_assign_is_the_exact_nearest_centre(name):
    X = np.array(DATASETS[name])
    cb = vqgauss.TLindeBuzoGray().LindeBuzoGray_N(X, 2)
    assert cb.Cls >= 2
    labels, dist = vt.assign(cb, X)
    assert labels.dtype == np.int32 and dist.dtype == np.float64
    d = exact_distances(X, np.array(cb.Mean))
    # The first of the smallest distances, and that distance bit for bit.
    np.testing.assert_array_equal(labels, np.argmin(d, axis=1))
    np.testing.assert_array_equal(dist, d.min(axis=1))


# ------------------------------------------------------------------ EM


@pytest.mark.parametrize(
    "X,k",
    [(WINE, 3), (WINE, 1), (WINE_STD, 6)]
    + [(np.array(DATASETS[n]), 3) for n in ("int_lattice_1d", "quantised", "blobs3d")],
    ids=["wine3", "wine1", "wine_std6", "int_lattice_1d", "quantised", "blobs3d"],
)
def test_em_with_em_alg_rule_is_em_alg_bit_for_bit(X, k):
    start = em_alg_start(X, k)
    r = vt.em(X, start, stop="em_alg", max_iter=200)
    assert record_bits(r.model) == record_bits(vqgauss.TGaussianMixture().EM_Alg(X, k))
    assert 1 <= r.n_iter <= 200 and len(r.history) <= r.n_iter
    # The history holds the data scores of the models that entered the
    # scored iterations; the first is the start's own score.
    if r.history.size and start.Cls == r.model.Cls:
        assert r.history[0] == vqgauss.TGaussianMixture().Likelihood(X, start)


def test_em_mean_rule_lands_on_scikit_learns_fit_from_the_same_start():
    start = em_alg_start(WINE, 3)
    r = vt.em(WINE, start)  # stop="mean", tol=1e-3, max_iter=100
    w, mu, dev = vt.to_arrays(start)
    sk = SkGaussianMixture(
        3, covariance_type="diag", reg_covar=0.0, tol=1e-3, max_iter=100,
        weights_init=w, means_init=mu, precisions_init=1.0 / dev**2,
    ).fit(WINE)
    assert r.converged and sk.converged_ and r.n_iter == sk.n_iter_
    assert abs(r.history[-1] - sk.lower_bound_) < 1e-6
    assert abs(vt.score_samples(r.model, WINE).mean() - sk.score(WINE)) < 1e-6
    # The estimator with init="lbg" and no variance floor is exactly this run.
    est = GaussianMixture(3, reg_covar=0).fit(WINE)
    assert record_bits(est.model_) == record_bits(r.model)
    assert (est.n_iter_, est.converged_, est.lower_bound_) == (r.n_iter, True, r.history[-1])


def test_em_callback_sees_every_iteration_and_can_stop_or_raise():
    start = em_alg_start(WINE, 3)
    seen = []
    r = vt.em(WINE, start, callback=seen.append)
    assert [p.iteration for p in seen] == list(range(1, r.n_iter + 1))
    assert all(isinstance(p, vt.EMProgress) and p.scored and p.n_components == 3 for p in seen)
    assert [p.mean_log_likelihood for p in seen] == r.history.tolist()

    stopped = vt.em(WINE, start, callback=lambda p: p.iteration < 2)
    assert (stopped.n_iter, stopped.converged) == (2, False)

    class Boom(Exception):
        pass

    def boom(p):
        raise Boom(p.iteration)

    with pytest.raises(Boom):
        vt.em(WINE, start, callback=boom)

    # A signal arriving during a run stops it with the handler's exception.
    def interrupt(p):
        os.kill(os.getpid(), signal.SIGINT)

    with pytest.raises(KeyboardInterrupt):
        vt.em(WINE, start, callback=interrupt)


@pytest.mark.parametrize("answer, stops", [
    (False, True), (np.False_, True), (np.bool_(False), True),
    (None, False), (True, False), (np.True_, False), (0, False), ("", False), (np.zeros(2), False),
], ids=repr)
def test_em_callback_stops_on_false_alone(answer, stops):
    r = vt.em(WINE_STD, em_alg_start(WINE_STD, 3), max_iter=5, tol=0.0, callback=lambda p: answer)
    assert r.n_iter == (1 if stops else 5)


def test_em_drops_collapsing_components_and_refuses_losing_all():
    # Integer data: components collapse onto single values during training.
    X = np.array(DATASETS["int_lattice_1d"])
    seen = []
    r = vt.em(X, em_alg_start(X, 3), max_iter=200, stop="em_alg", callback=seen.append)
    assert r.model.Cls < 3 and not all(p.scored for p in seen)
    assert min(min(v) for v in r.model.Var) > 1e-7
    # Every component collapses: no model to return.
    X = np.repeat([[0.0], [1.0]], 10, axis=0)
    collapsing = vt.from_arrays([0.5, 0.5], [[0.0], [1.0]], [[0.1], [0.1]])
    with pytest.raises(ValueError, match="lost every component"):
        vt.em(X, collapsing)


def test_seed_repeats_the_random_codebook():
    X = WINE.tolist()
    q = vqgauss.TLindeBuzoGray()
    vt.seed(12345)
    a = q.RandomInitPoint(X, 5).Mean
    vt.seed(12345)
    assert q.RandomInitPoint(X, 5).Mean == a


def test_arguments_are_not_changed():
    X = np.array([[0.0, 0.0], [1.0, 1.0], [4.0, 1.0]])
    Xc = X.copy()
    m = small_model()
    before = record_bits(m)
    vt.score_samples(m, X)
    vt.em(X, m, max_iter=3)
    vt.assign(m, X)
    flat = small_model()
    flat.Var = [[1.0, 0.0], [1.0, 1.0]]
    with pytest.raises(ValueError):
        vt.em(X, flat)
    assert record_bits(m) == before
    np.testing.assert_array_equal(X, Xc)
