"""MAP adaptation of a universal background model (UBM) to a speaker, and
GMM-UBM scoring by log-likelihood ratios, in vqgauss_tools.

References: NumPy transcriptions of the standard MAP formulas on
scikit-learn's posteriors, and NumPy log-sum-exp densities for the ratios;
synthetic speakers, each shifting a shared set of clusters, for the
verification itself.
"""

import math

import numpy as np
import pytest

import vqgauss_tools as vt
from conftest import sklearn_posteriors
from vqgauss_tools.estimators import GaussianMixture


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
