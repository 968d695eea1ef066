"""Blocked sums in one process: the exact combination against math.fsum,
one EM iteration and one k-means pass against the plain transcription, and
agreement with ordered sums to rounding.  That they give the same bits for
any thread count is in test_exact_parallel.py."""

import math
import warnings

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import reference as ref
import vqgauss_tools as vt
from conftest import assert_same
from vqgauss_tools import _native


def _one(v):
    return np.array([1], np.int32), np.array([v], np.float64), np.zeros(1, np.uint8)


def _exact(values, order):
    """The values added one at a time in the given order, then rounded."""
    acc = (np.zeros(1, np.int32), np.zeros(0), np.zeros(1, np.uint8))
    for i in order:
        acc = _native.merge_sums(*acc, *_one(values[i]))
    return float(_native.round_sums(*acc)[0])


# Sums of data within the magnitude limit never come near overflow.
finite = st.floats(min_value=-1e300, max_value=1e300, allow_nan=False, width=64)


@settings(max_examples=300, deadline=None)
@given(st.lists(st.one_of(finite, st.sampled_from([1e300, -1e300, 2.0**-1074, 1.0, -1.0, 2.0**53, 0.5])), max_size=30),
       st.randoms(use_true_random=False))
def test_exact_sum_is_math_fsum_in_any_order(values, rnd):
    want = math.fsum(values)
    order = list(range(len(values)))
    assert _exact(values, order) == want
    rnd.shuffle(order)
    assert _exact(values, order) == want


def test_exact_sum_half_way_cases_and_specials():
    # 1 + 2^-53 is a tie (rounds to even: 1); a tiny term below decides it.
    assert _exact([1.0, 2.0**-53, 2.0**-200], [2, 0, 1]) == 1.0 + 2.0**-52
    assert _exact([1.0, 2.0**-53, -(2.0**-200)], [0, 1, 2]) == 1.0
    assert _exact([1e308, 1e308, -1e308], [0, 2, 1]) == 1e308  # no overflow on the way in this order
    assert _exact([1e308, 1e308, -1e308], [0, 1, 2]) == math.inf  # an overflow on the way stays one
    assert math.isinf(_exact([math.inf, 1.0], [0, 1]))
    assert math.isnan(_exact([math.inf, -math.inf], [0, 1]))
    assert _exact([], []) == 0.0
    # Parts in any split merge to the same state.
    rng = np.random.default_rng(3)
    v = rng.standard_normal(200) * 10.0 ** rng.integers(-20, 20, 200)
    assert _exact(v, range(200)) == math.fsum(v)


def test_malformed_sums_are_refused():
    with pytest.raises(ValueError, match="lengths do not match"):
        _native.round_sums(np.array([3], np.int32), np.zeros(2), np.zeros(1, np.uint8))
    with pytest.raises(ValueError, match="flags"):
        _native.round_sums(np.array([1], np.int32), np.zeros(1), np.zeros(2, np.uint8))


def test_em_iteration_is_the_blocked_transcription(blocked_set):
    X, start = blocked_set
    want, score, _ = ref.em_iteration_blocked(X.tolist(), ref.from_record(start))
    got = vt.em(X, start, max_iter=1, stop="em_alg", sums="blocked")
    assert_same(got.model, want)
    assert got.history.tolist() == [score]


def test_kmeans_pass_is_the_blocked_transcription(blocked_set):
    X, start = blocked_set
    cb = vt.VectorQuantizer(5, init="kmeans++", random_state=2).fit(X[:500]).model_
    want = ref.reestimate_blocked(X.tolist(), ref.from_record(cb))
    # One blocked pass from the codebook: k-means stops after a pass whose
    # centres do not move, so refine the transcription's result once more
    # and compare the final models of both.
    got, _ = _native.kmeans_blocked(cb, 0, 0, X, None)
    while True:
        nxt = ref.reestimate_blocked(X.tolist(), want)
        moved = ref.ClastersDistance(want, nxt)
        want = nxt
        if not moved > ref.KMEAN_THRESH:
            break
    assert np.array_equal(np.array(got.Mean), np.array(want.Mean))
    assert np.array_equal(np.array(got.Var), np.array(want.Var))


@pytest.mark.parametrize("stop", ["mean", "em_alg"])
def test_blocked_em_agrees_with_ordered_to_rounding(blocked_set, stop):
    X, start = blocked_set
    blocked, ordered = vt.em(X, start, stop=stop, sums="blocked"), vt.em(X, start, stop=stop)
    assert ordered.n_iter == blocked.n_iter
    np.testing.assert_allclose(blocked.model.Mean, ordered.model.Mean, rtol=1e-12, atol=1e-12)
    # EM_Alg's score log-adds with single-precision working values, so its
    # blocked and ordered log-sums agree to about 1e-8 only.
    np.testing.assert_allclose(blocked.history, ordered.history, rtol=1e-12 if stop == "mean" else 1e-7)


def test_estimators_with_blocked_sums(blocked_set):
    X, _ = blocked_set
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        gb = vt.GaussianMixture(5, sums="blocked").fit(X)
        go = vt.GaussianMixture(5).fit(X)
    # The start is the same (fewer vectors than init_size), the sums differ
    # only in rounding.
    np.testing.assert_allclose(np.sort(gb.means_, axis=0), np.sort(go.means_, axis=0), rtol=1e-9, atol=1e-9)
    assert gb.score(X) == pytest.approx(go.score(X), rel=1e-12)
    vb = vt.VectorQuantizer(5, sums="blocked").fit(X)
    vo = vt.VectorQuantizer(5).fit(X)
    np.testing.assert_allclose(vb.cluster_centers_, vo.cluster_centers_, rtol=1e-12)
    assert vb.inertia_ == pytest.approx(vo.inertia_, rel=1e-12)
    # init_size: the start comes from every m-th vector.
    small = vt.GaussianMixture(5, sums="blocked", init_size=1000, init="kmeans++", random_state=0).fit(X)
    assert small.means_.shape == (5, 2)


def test_blocked_stats_give_the_blocked_em_step(blocked_set):
    X, start = blocked_set
    s = vt.stats(start, X, sums="blocked")
    o = vt.stats(start, X)
    assert s.count == o.count == X.shape[0]
    np.testing.assert_allclose(s.first, o.first, rtol=1e-12)
    assert s.loglik == pytest.approx(o.loglik, rel=1e-12)
    # The M-step of blocked stats is one blocked EM iteration.
    one = vt.em(X, start, max_iter=1, sums="blocked")
    assert_same(vt.m_step(s).model, one.model)
    assert s.loglik / s.count == pytest.approx(one.history[0], rel=1e-13)
    with pytest.raises(ValueError, match="sample_weight is not supported with sums='blocked'"):
        vt.stats(start, X, sums="blocked", sample_weight=np.ones(len(X)))
