"""A verifier's calls at less cost, with the same bits.

Scoring a segment against many models in one call: every row is the
per-model llr bit for bit, with every path of the scoring loop exercised
(all components, top-C, top-C covering the whole UBM, a short last block of
vectors, fewer models than a lane block).  MAP adaptation of means and
weights, whose E-step leaves out the second moments: the same model as
from the full statistics."""

import math

import numpy as np
import pytest

import vqgauss_tools as vt
from vqgauss_tools._stats import first_moment_stats

pytestmark = pytest.mark.exactness

RNG = np.random.default_rng(23)
D, K = 5, 12
UBM = vt.from_arrays(RNG.dirichlet(np.ones(K)), RNG.normal(0, 3, (K, D)), RNG.uniform(0.5, 1.5, (K, D)))
# Speakers adapted in means, variances and weights, and the UBM itself
# (whose row must be exactly 0).
MODELS = [vt.map_adapt(UBM, RNG.normal(0, 3, (80, D)) + i, params="wmv") for i in range(6)] + [UBM]
SEGMENT = RNG.normal(0, 3, (71, D))  # not a whole number of blocks


def bits(a):
    return np.ascontiguousarray(a).view(np.int64)


@pytest.mark.parametrize("top", [None, 1, 3, K, K + 5])
@pytest.mark.parametrize("n_models", [1, 3, len(MODELS)])
def test_each_row_is_the_per_model_llr(top, n_models):
    models = MODELS[:n_models]
    many = vt.llr(models, UBM, SEGMENT, top=top)
    assert many.shape == (n_models, len(SEGMENT))
    np.testing.assert_array_equal(bits(many), bits(np.array([vt.llr(m, UBM, SEGMENT, top=top) for m in models])))


def exact_llr(model, ubm, X, top):
    """The top-C ratio as a transcription in Python floats, each operation
    rounded as the native loop rounds it: log-densities summed over the
    dimensions in order, the UBM's best components highest first (ties to
    the lower index), and each log-sum-exp adding e^(l - max) in that order
    (the native loop skips only terms that cannot change the sum)."""

    def log_density(m, x, j):
        par = 0.0
        for k, xk in enumerate(x):
            prb = (m.Mean[j][k] - xk) / m.Var[j][k]
            par = par - (0.5 * prb * prb + m.lnVar[j][k])
        return par + m.lnGaussPrb[j]

    def log_sum_exp(values):
        top_value, total = max(values), 0.0
        for v in values:  # one rounding per term (sum() compensates)
            total += math.exp(v - top_value)
        return top_value + math.log(total)

    out = []
    for x in X.tolist():
        lu = [log_density(ubm, x, j) for j in range(ubm.Cls)]
        best = sorted(range(ubm.Cls), key=lambda j: (-lu[j], j))[:top]
        out.append(log_sum_exp([log_density(model, x, j) for j in best]) - log_sum_exp([lu[j] for j in best]))
    return np.array(out)


@pytest.mark.parametrize("top", [1, 3, 5])
def test_top_c_ratios_are_the_exact_transcription(top):
    many = vt.llr(MODELS[:5], UBM, SEGMENT[:23], top=top)
    for row, model in zip(many, MODELS[:5]):
        np.testing.assert_array_equal(bits(row), bits(exact_llr(model, UBM, SEGMENT[:23], top)))


def test_the_ubm_row_is_zero_and_a_tuple_or_no_model_works():
    many = vt.llr(tuple(MODELS), UBM, SEGMENT, top=3)
    assert not many[-1].any()
    assert vt.llr([], UBM, SEGMENT).shape == (0, len(SEGMENT))


def test_models_of_another_size_without_top():
    # Without top the models may have any number of components.
    other = vt.from_arrays([0.5, 0.5], RNG.normal(0, 3, (2, D)), np.ones((2, D)))
    many = vt.llr([other, MODELS[0]], UBM, SEGMENT)
    np.testing.assert_array_equal(bits(many[0]), bits(vt.llr(other, UBM, SEGMENT)))


@pytest.mark.parametrize("weighted", [False, True])
def test_adapting_means_and_weights_without_second_moments(weighted):
    # Frames near some components and far from others, so that the E-step
    # both adds and skips negligible posteriors.
    X = np.vstack([RNG.normal(0, 3, (150, D)), RNG.normal(8, 1, (50, D))])
    w = RNG.uniform(0, 2, len(X)) if weighted else None
    full, fast = vt.stats(UBM, X, sample_weight=w), first_moment_stats(UBM, X, sample_weight=w)
    np.testing.assert_array_equal(bits(fast.n), bits(full.n))
    np.testing.assert_array_equal(bits(fast.first), bits(full.first))
    assert (fast.count, fast.loglik, fast.floored) == (full.count, full.loglik, full.floored)
    for params in ("m", "w", "wm"):
        got, want = vt.map_adapt(UBM, X, params=params, sample_weight=w), vt.map_adapt(UBM, full, params=params)
        assert (got.lnGaussPrb, got.Mean, got.Var) == (want.lnGaussPrb, want.Mean, want.Var)
