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
from vqgauss_tools.estimators import GaussianMixture, VectorQuantizer


def standardised(X):
    X = X[:, X.std(0) > 0]
    return (X - X.mean(0)) / X.std(0)


DIGITS = load_digits().data
DIGITS_STD = standardised(DIGITS)
WINE_STD = standardised(load_wine().data)
CANCER_STD = standardised(load_breast_cancer().data)


def random_start(X, k, seed, dev=1.0):
    """k components of equal weight on distinct data vectors, deviation dev."""
    rng = np.random.default_rng(seed)
    means = X[rng.choice(len(X), k, replace=False)]
    return vt.from_arrays(np.full(k, 1 / k), means, np.full(means.shape, dev))


def same_model(a, b):
    return (a.Cls, a.lnGaussPrb, a.Mean, a.Var, a.lnVar) == (b.Cls, b.lnGaussPrb, b.Mean, b.Var, b.lnVar)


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


def sklearn_posteriors(model, X):
    w, mu, dev = vt.to_arrays(model)
    sk = SkGaussianMixture(len(w), covariance_type="diag")
    sk.weights_, sk.means_, sk.covariances_, sk.precisions_cholesky_ = w, mu, dev**2, 1 / dev
    return sk.predict_proba(X), sk.score_samples(X)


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


X4 = WINE_STD[:40]
M3 = random_start(X4, 3, seed=0)


@pytest.mark.parametrize(
    "call, error, says",
    [
        (lambda: vt.em(X4, M3, reg_covar=-1e-6), ValueError, "reg_covar"),
        (lambda: vt.em(X4, M3, reg_covar=math.nan), ValueError, "reg_covar"),
        (lambda: vt.em(X4, M3, reg_covar="1e-6"), TypeError, "reg_covar"),
        (lambda: GaussianMixture(2, reg_covar=-1.0).fit(X4), ValueError, "reg_covar"),
        (lambda: vt.em(X4, M3, sample_weight=np.ones(39)), ValueError, "one weight per vector"),
        (lambda: vt.em(X4, M3, sample_weight=-np.ones(40)), ValueError, "negative"),
        (lambda: vt.em(X4, M3, sample_weight=np.zeros(40)), ValueError, "all zero"),
        (lambda: vt.stats(M3, X4, sample_weight=np.full(40, math.inf)), ValueError, "finite"),
        (lambda: vt.stats(M3, X4, sample_weight=np.ones((40, 1))), ValueError, "1-D"),
        (lambda: vt.stats(M3, X4, sample_weight=["a"] * 40), TypeError, "real numbers"),
        (lambda: vt.stats("model", X4), TypeError, "RModelStage"),
        (lambda: vt.m_step((1, 2)), TypeError, "Stats"),
        (lambda: vt.m_step(vt.stats(M3, X4), reg_covar=-1), ValueError, "reg_covar"),
        (lambda: vt.stats(M3, X4) + 1, TypeError, "unsupported"),
    ],
    ids=lambda v: v if isinstance(v, str) else "",
)
def test_errors(call, error, says):
    with pytest.raises(error, match=says):
        call()


# ------------------------------------------------------------ MAP adaptation and GMM-UBM scoring


def np_component_log_densities(model, X):
    """(N, K) true log-densities of every component times its weight."""
    w, mu, dev = vt.to_arrays(model)
    z = (X[:, None, :] - mu[None]) / dev[None]
    return np.log(w) - np.log(dev).sum(1) - 0.5 * X.shape[1] * np.log(2 * np.pi) - 0.5 * (z * z).sum(2)


def np_llr(model, ubm, X, top=None):
    from scipy.special import logsumexp

    lu, lm = np_component_log_densities(ubm, X), np_component_log_densities(model, X)
    if top is not None:
        best = np.argsort(-lu, axis=1, kind="stable")[:, :top]
        lu, lm = np.take_along_axis(lu, best, 1), np.take_along_axis(lm, best, 1)
    return logsumexp(lm, 1) - logsumexp(lu, 1)


def speakers(n_speakers, n_frames, seed, D=6, K=8):
    """Frames of synthetic speakers: one shared mixture of K phone-like
    clusters, each speaker shifting every cluster by an offset of its own."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(0, 3, (K, D))
    out = []
    for _ in range(n_speakers):
        shift = rng.normal(0, 0.7, (K, D))
        labels = rng.integers(0, K, n_frames)
        out.append(centres[labels] + shift[labels] + rng.normal(0, 1, (n_frames, D)))
    return out


UBM_DATA = speakers(12, 400, seed=7)
UBM = GaussianMixture(16, init="kmeans++", random_state=0, max_iter=30).fit(np.vstack(UBM_DATA)).model_


@pytest.mark.parametrize("params", ["m", "v", "w", "mv", "wmv"])
@pytest.mark.parametrize("relevance", [16.0, 4.0])
def test_map_adapt_is_the_standard_formulas(params, relevance):
    X = speakers(1, 300, seed=8)[0]
    got = vt.map_adapt(UBM, X, relevance=relevance, params=params)
    # NumPy reference from scikit-learn's posteriors.
    g, _ = sklearn_posteriors(UBM, X)
    w, mu, dev = vt.to_arrays(UBM)
    n = g.sum(0)
    ex, ex2 = (g.T @ X) / n[:, None], (g.T @ (X * X)) / n[:, None]
    a = (n / (n + relevance))[:, None]
    want_w = a[:, 0] * n / len(X) + (1 - a[:, 0]) * w if "w" in params else w
    want_mu = a * ex + (1 - a) * mu if "m" in params else mu
    # (with the UBM's means kept, the variance is taken about them)
    want_var = a * ex2 + (1 - a) * (dev**2 + mu**2) - want_mu**2 if "m" in params else (
        a * (ex2 - 2 * ex * mu + mu**2) + (1 - a) * dev**2)
    if "v" not in params:
        want_var = dev**2
    gw, gmu, gdev = vt.to_arrays(got)
    np.testing.assert_allclose(gw, want_w / want_w.sum(), rtol=1e-6)
    np.testing.assert_allclose(gmu, want_mu, rtol=1e-6, atol=1e-6)  # posteriors agree to ~1e-7
    np.testing.assert_allclose(gdev**2, want_var, rtol=1e-6)
    assert got.Cls == UBM.Cls and got.lnVar == [[math.log(d) for d in row] for row in got.Var]


def test_map_adapt_from_stats_and_unreached_components():
    X = speakers(1, 300, seed=9)[0]
    parts = vt.stats(UBM, X[:100]) + vt.stats(UBM, X[100:])
    a, b = vt.map_adapt(UBM, X, params="wmv"), vt.map_adapt(UBM, parts, params="wmv")
    for fa, fb in zip(vt.to_arrays(a), vt.to_arrays(b)):
        np.testing.assert_allclose(fa, fb, rtol=1e-12)
    # Data far from one component leave it as the UBM's.
    far = vt.from_arrays([0.5, 0.5], [[0.0], [1e4]], [[1.0], [1.0]])
    adapted = vt.map_adapt(far, np.random.default_rng(0).normal(3, 1, (50, 1)), params="mv")
    assert adapted.Mean[1] == [1e4] and adapted.Var[1] == [1.0]
    assert adapted.Mean[0][0] > 1


@pytest.mark.parametrize("top", [None, 1, 3, 16])
def test_llr_is_numpys(top):
    X = speakers(1, 300, seed=10)[0]
    spk = vt.map_adapt(UBM, X[:200])
    got = vt.llr(spk, UBM, X[200:], top=top)
    np.testing.assert_allclose(got, np_llr(spk, UBM, X[200:], top), rtol=1e-9, atol=1e-9)
    if top is None:
        np.testing.assert_allclose(got, vt.score_samples(spk, X[200:]) - vt.score_samples(UBM, X[200:]), atol=1e-9)


def test_gmm_ubm_verification_tells_speakers_apart():
    # Enrol each speaker on half of its frames, score the other halves of all.
    models = [vt.map_adapt(UBM, X[:200]) for X in UBM_DATA[:6]]
    scores = np.array([[vt.llr(m, UBM, X[200:], top=5).mean() for X in UBM_DATA[:6]] for m in models])
    assert (scores.argmax(1) == np.arange(6)).all()
    # Training the speaker models by EM from the UBM instead loses components
    # (each kept says which UBM component it was).
    r = vt.em(UBM_DATA[0][:60], UBM, max_iter=5)
    assert r.model.Cls < UBM.Cls and len(r.kept) == r.model.Cls


@pytest.mark.parametrize(
    "call, error, says",
    [
        (lambda: vt.map_adapt(UBM, UBM_DATA[0], params="x"), ValueError, "params"),
        (lambda: vt.map_adapt(UBM, UBM_DATA[0], params=""), ValueError, "params"),
        (lambda: vt.map_adapt(UBM, UBM_DATA[0], params=["m"]), TypeError, "params"),
        (lambda: vt.map_adapt(UBM, UBM_DATA[0], relevance=-1), ValueError, "relevance"),
        (lambda: vt.map_adapt(UBM, UBM_DATA[0], relevance=None), TypeError, "relevance"),
        (lambda: vt.map_adapt(UBM, UBM_DATA[0], relevance=10**400), ValueError, "^relevance .*too large"),
        (lambda: vt.llr(UBM, UBM, UBM_DATA[0], top=2**31), ValueError, "^top must be between 1 and 2147483647"),
        (lambda: vt.map_adapt(UBM, vt.stats(M3, X4)), ValueError, "UBM has"),
        (lambda: vt.map_adapt(UBM, UBM_DATA[0][:, :3]), ValueError, "components"),
        (lambda: vt.llr(M3, UBM, UBM_DATA[0], top=2), ValueError, "same components|as many components"),
        (lambda: vt.llr(UBM, UBM, UBM_DATA[0], top=0), ValueError, "top"),
        (lambda: vt.llr(UBM, UBM, UBM_DATA[0], top=1.5), TypeError, "top"),
        (lambda: vt.llr(UBM, "ubm", UBM_DATA[0]), TypeError, "ubm"),
    ],
    ids=lambda v: v if isinstance(v, str) else "",
)
def test_adapt_errors(call, error, says):
    with pytest.raises(error, match=says):
        call()


# ------------------------------------------------------------ fitting controls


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
