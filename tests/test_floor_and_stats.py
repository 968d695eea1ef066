"""What mixture users build next, in vqgauss_tools: the variance floor
(reg_covar), the components that survive EM (kept), and sufficient
statistics with the M-step from them.

References: scikit-learn's GaussianMixture from the same start (the floor),
plain NumPy sums of scikit-learn's posteriors (the statistics), a NumPy
transcription of the M-step formulas, and em() itself (m_step of stats is one
EM iteration, bit for bit).
"""

import math
import pickle
import warnings

import numpy as np
import pytest
from sklearn.datasets import load_breast_cancer, load_digits, load_wine
from sklearn.exceptions import ConvergenceWarning
from sklearn.mixture import GaussianMixture as SkGaussianMixture

import vqgauss
import vqgauss_tools as vt
from conftest import random_start, same_model, sklearn_posteriors, standardised
from vqgauss_tools.estimators import GaussianMixture


DIGITS = load_digits().data
DIGITS_STD = standardised(DIGITS)
WINE_STD = standardised(load_wine().data)
CANCER_STD = standardised(load_breast_cancer().data)


# ------------------------------------------------------------ the floor


@pytest.mark.parametrize("k", [2, 5, 10, 20])
def test_digits_fit_with_every_component(k):
    # Each splitting cluster of the digits has a pixel blank throughout it;
    # EM_Alg refuses (and says which), the floor keeps every component.
    X = DIGITS[:, DIGITS.std(0) > 0]
    says = r"cluster 0 has the value \d+ in dimension \d+ for all its vectors.*reg_covar"
    with pytest.raises(ValueError, match=says):
        vqgauss.TGaussianMixture().EM_Alg(X, k)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        warnings.simplefilter("ignore", ConvergenceWarning)
        est = GaussianMixture(k, max_iter=10).fit(X)
    assert est.weights_.shape == (k,)
    assert np.all(est.covariances_ >= 1e-6)
    assert np.isfinite(est.score(X))


@pytest.mark.parametrize(
    "X, k",
    [(DIGITS_STD, 6), (DIGITS, 5), (WINE_STD, 5), (CANCER_STD, 8)],
    ids=["digits_std6", "digits5", "wine_std5", "cancer_std8"],
)
def test_floor_reaches_scikit_learns_fit_from_the_same_start(X, k):
    start = random_start(X, k, seed=k)
    w, mu, dev = vt.to_arrays(start)
    est = GaussianMixture(k, init=start, reg_covar=1e-6, tol=1e-6, max_iter=1000).fit(X)
    sk = SkGaussianMixture(
        k, covariance_type="diag", reg_covar=1e-6, tol=1e-6, max_iter=1000,
        weights_init=w, means_init=mu, precisions_init=1 / dev**2,
    ).fit(X)
    assert est.converged_ and sk.converged_
    assert abs(est.score(X) - sk.score(X)) < 1e-6
    assert abs(est.lower_bound_ - sk.lower_bound_) < 1e-6


def test_zero_floor_is_em_algs_arithmetic_and_a_floor_is_the_formula():
    X = WINE_STD
    start = random_start(X, 4, seed=1)
    plain = vt.em(X, start, max_iter=3, stop="em_alg")
    assert same_model(vt.em(X, start, max_iter=3, stop="em_alg", reg_covar=0.0).model, plain.model)
    # One iteration with a floor: the NumPy M-step of the same statistics.
    s = vt.stats(start, X)
    for reg in (0.0, 1e-6, 0.5):
        got = vt.em(X, start, max_iter=1, reg_covar=reg).model
        mean = s.first / s.n[:, None]
        dev = np.sqrt(s.second / s.n[:, None] - mean * mean + reg)
        assert np.array_equal(np.array(got.Mean), mean)
        assert np.array_equal(np.array(got.Var), dev)
        assert got.lnVar == [[math.log(d) for d in row] for row in dev.tolist()]
        assert got.lnGaussPrb == [math.log(n / s.count) for n in s.n.tolist()]


# ------------------------------------------------------------ kept


def test_kept_names_the_start_components_that_survive():
    # Component 1 sits far from every vector: it gets no posterior mass and
    # is dropped in the first M-step; component 3 collapses onto a repeated
    # value without a floor.
    rng = np.random.default_rng(3)
    X = np.concatenate([rng.normal(0, 1, (60, 2)), rng.normal(6, 1, (60, 2)), np.full((30, 2), -8.0)])
    start = vt.from_arrays(
        [0.3, 0.1, 0.3, 0.3], [[0, 0], [1e3, 1e3], [6, 6], [-8, -8]], [[1, 1], [1, 1], [1, 1], [0.1, 0.1]]
    )
    r = vt.em(X, start, max_iter=20)
    assert r.kept.tolist() == [0, 2]
    assert r.model.Cls == 2
    assert np.allclose(r.model.Mean[1], [6, 6], atol=0.5)  # start component 2's cluster
    floored = vt.em(X, start, max_iter=20, reg_covar=1e-6)
    assert floored.kept.tolist() == [0, 2, 3]
    assert floored.kept.dtype.kind == "i"
    # Losing every component names them.
    X = np.repeat([[0.0], [1.0]], 10, axis=0)
    collapsing = vt.from_arrays([0.5, 0.5], [[0.0], [1.0]], [[0.1], [0.1]])
    with pytest.raises(ValueError, match=r"component 0 narrowed to a deviation of \S+ around \S+ in dimension 0 "
                                         r"\(iteration 1\); component 1 .* around 1 .*reg_covar"):
        vt.em(X, collapsing)


# ------------------------------------------------------------ statistics


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
@pytest.mark.parametrize(
    "X, k, weighted",
    [(WINE_STD, 5, False), (DIGITS_STD, 12, False), (DIGITS_STD, 12, True)],
    ids=["wine_std5", "digits_std12", "digits_std12_weighted"],
)
def test_stats_are_the_posterior_weighted_sums(X, k, weighted):
    model = GaussianMixture(k, init="kmeans++", random_state=0, max_iter=5).fit(X).model_
    w = np.random.default_rng(0).uniform(0, 3, len(X)) if weighted else np.ones(len(X))
    s = vt.stats(model, X, sample_weight=w if weighted else None)
    g, logp = sklearn_posteriors(model, X)
    gw = g * w[:, None]
    np.testing.assert_allclose(s.n, gw.sum(0), rtol=1e-6)
    np.testing.assert_allclose(s.first, gw.T @ X, rtol=1e-6, atol=1e-6 * np.abs(X).max() * len(X))
    np.testing.assert_allclose(s.second, gw.T @ (X * X), rtol=1e-6)
    assert s.count == pytest.approx(w.sum(), rel=1e-12)
    assert s.loglik == pytest.approx((w * logp).sum(), rel=1e-7)


@pytest.mark.parametrize("reg", [0.0, 1e-6])
@pytest.mark.parametrize("weighted", [False, True])
def test_m_step_of_stats_is_one_em_iteration_bit_for_bit(reg, weighted):
    X = DIGITS_STD
    start = random_start(X, 9, seed=2, dev=3.0)
    w = np.random.default_rng(1).integers(0, 4, len(X)) if weighted else None
    got = vt.m_step(vt.stats(start, X, sample_weight=w), reg_covar=reg)
    want = vt.em(X, start, max_iter=1, reg_covar=reg, sample_weight=w)
    assert same_model(got.model, want.model)
    assert got.kept.tolist() == want.kept.tolist()
    # The loglik of the start is what em() scored it.
    s = vt.stats(start, X, sample_weight=w)
    if want.history.size:
        assert s.loglik / s.count == pytest.approx(want.history[0], rel=1e-15)


def test_power_of_two_weights_scale_every_sum_exactly():
    # Weighing every vector by 2^20 multiplies each posterior, and so every
    # product and partial sum, by 2^20 without rounding: the weighted sums
    # are the plain ones times 2^20 bit for bit.  Two blocks of vectors and
    # nine components, so that most posteriors are too small to change a
    # sum and their additions are skipped, which must not depend on weights.
    X = np.vstack([DIGITS_STD, DIGITS_STD[::-1]])
    start = random_start(X, 9, seed=3, dev=1.5)
    plain, weighted = vt.stats(start, X), vt.stats(start, X, sample_weight=np.full(len(X), 2.0**20))
    for f in ("n", "first", "second"):
        assert np.array_equal(getattr(weighted, f), getattr(plain, f) * 2.0**20), f
    assert weighted.count == plain.count * 2.0**20


def test_stats_of_parts_add_up_and_pickle():
    X = DIGITS_STD
    model = random_start(X, 6, seed=4, dev=2.0)
    whole = vt.stats(model, X)
    parts = [vt.stats(model, X[i : i + 500]) for i in range(0, len(X), 500)]
    total = sum(parts)
    assert isinstance(total, vt.Stats) and total.count == whole.count == len(X)
    for f in ("n", "first", "second"):
        np.testing.assert_allclose(getattr(total, f), getattr(whole, f), rtol=1e-12, atol=1e-9)
    assert total.loglik == pytest.approx(whole.loglik, rel=1e-13)
    back = pickle.loads(pickle.dumps(total))
    assert all(np.array_equal(getattr(back, f), getattr(total, f)) for f in ("n", "first", "second"))
    assert (back.count, back.loglik) == (total.count, total.loglik)
    with pytest.raises(ValueError, match="different models"):
        whole + vt.stats(random_start(X, 5, seed=4), X)


def test_integer_weights_are_repeated_rows():
    X = WINE_STD
    start = random_start(X, 3, seed=5)
    w = np.random.default_rng(2).integers(0, 4, len(X))
    rep = np.repeat(X, w, axis=0)
    a, b = vt.stats(start, X, sample_weight=w), vt.stats(start, rep)
    assert a.count == b.count
    for f in ("n", "first", "second"):
        np.testing.assert_allclose(getattr(a, f), getattr(b, f), rtol=1e-12, atol=1e-12)
    ra = vt.em(X, start, sample_weight=w, tol=1e-8, max_iter=500)
    rb = vt.em(rep, start, tol=1e-8, max_iter=500)
    np.testing.assert_allclose(np.array(ra.model.Mean), np.array(rb.model.Mean), rtol=1e-6, atol=1e-8)
    np.testing.assert_allclose(np.array(ra.model.Var), np.array(rb.model.Var), rtol=1e-6)
    # em_alg's data score counts a vector of weight w as w vectors.
    sa = vt.em(X, start, sample_weight=w, stop="em_alg", max_iter=1).history[0]
    sb = vt.em(rep, start, stop="em_alg", max_iter=1).history[0]
    assert sa == pytest.approx(sb, abs=1e-6)  # LAdd works in single precision
