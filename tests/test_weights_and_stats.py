"""Weights and statistics from outside: every weighted sum must come out
finite, and a Stats (built, added or unpickled) must hold sums that some
finite data could have given; anything else is refused by name, never
turned into a model."""

import math
import pickle

import numpy as np
import pytest

import vqgauss_tools as vt

rng = np.random.default_rng(8)
X = np.concatenate([rng.normal(-2, 1, (30, 2)), rng.normal(2, 1, (30, 2))])
START = vt.from_arrays([0.5, 0.5], [[-2.0, 0.0], [2.0, 0.0]], [[1.0, 1.0], [1.0, 1.0]])
FAR = X * 5e5  # weight x x^2 overflows for weights of 1e300

OVERFLOW = r"^sample_weight: the weighted sums of the data overflow"
WEIGHTED_CALLS = {
    "stats": lambda X, w: vt.stats(START, X, sample_weight=w),
    "em": lambda X, w: vt.em(X, START, sample_weight=w),
    "map_adapt": lambda X, w: vt.map_adapt(START, X, sample_weight=w, params="wmv"),
    "mixture": lambda X, w: pytest.importorskip("sklearn") and vt.GaussianMixture(2).fit(X, sample_weight=w),
    "quantizer": lambda X, w: pytest.importorskip("sklearn") and vt.VectorQuantizer(2).fit(X, sample_weight=w),
}


@pytest.mark.parametrize("call", sorted(WEIGHTED_CALLS))
@pytest.mark.parametrize(
    "data, weight, says",
    [
        (X, 1e308, OVERFLOW),  # each finite, the total is not
        (FAR, 1e300, OVERFLOW),  # the total is finite, weight x x^2 is not
        (X, 5e-324, r"^sample_weight\[0\] = 5e-324 is subnormal"),
    ],
    ids=["total", "second moments", "subnormal"],
)
def test_weights_whose_sums_overflow_or_underflow_are_refused(call, data, weight, says):
    w = np.full(len(data), weight)
    if weight < 1:
        w[1:] = 1.0
    before = w.copy()
    with pytest.raises(ValueError, match=says) as e:
        WEIGHTED_CALLS[call](data, w)
    assert len(str(e.value)) < 300
    assert np.array_equal(w, before)


def test_large_weights_that_fit_are_repeated_vectors_scaled():
    # 2^900 per vector: every sum is the plain one times 2^900, exactly.
    plain, big = vt.stats(START, X), vt.stats(START, X, sample_weight=np.full(len(X), 2.0**900))
    assert np.array_equal(big.n, plain.n * 2.0**900) and np.array_equal(big.second, plain.second * 2.0**900)
    assert vt.m_step(big).model.Mean == vt.m_step(plain).model.Mean


# --- Stats from elsewhere


def good_stats():
    return vt.stats(START, X)


def altered(**fields):
    s = good_stats()
    kw = {f: getattr(s, f) for f in ("n", "first", "second", "count", "loglik")}
    for k, v in fields.items():
        if callable(v):
            v = v(np.array(kw[k], dtype=float))
        kw[k] = v
    return kw


def poke(i, value):
    def change(a):
        a.flat[i] = value
        return a

    return change


BAD_STATS = {
    "n negative": (altered(n=poke(0, -1.0)), ValueError, r"^Stats: n\[0\] is -1\.0, must be finite and not negative"),
    "n NaN": (altered(n=poke(1, math.nan)), ValueError, r"^Stats: n\[1\] is nan"),
    "first infinite": (altered(first=poke(3, math.inf)), ValueError, r"^Stats: first\[1, 1\] is inf, must be finite"),
    "second negative": (altered(second=poke(0, -2.0)), ValueError, r"^Stats: second\[0, 0\] is -2\.0"),
    "count subnormal": (altered(count=5e-324), ValueError, r"^Stats: count is 5e-324"),
    "count negative": (altered(count=-1.0), ValueError, r"^Stats: count is -1\.0"),
    "loglik NaN": (altered(loglik=math.nan), ValueError, r"^Stats: loglik is nan, must be finite"),
    "n 2-D": (altered(n=lambda a: a[None]), ValueError, r"^Stats: n must be \(K,\) and first, second \(K, D\)"),
    "first short": (altered(first=lambda a: a[:, :1]), ValueError, r"^Stats: n must be \(K,\)"),
    "n text": (altered(n=["a", "b"]), TypeError, r"^Stats: n must hold real numbers"),
    "count text": (altered(count="60"), TypeError, r"^Stats: count must be a real number"),
}


def forged_pickle(state):
    """A pickle of a Stats whose state is whatever its sender put in it."""

    class Forged:
        def __reduce__(self):
            return (object.__new__, (vt.Stats,), state)

    return pickle.dumps(Forged())


@pytest.mark.parametrize("case", sorted(BAD_STATS))
def test_stats_that_no_data_could_give_are_refused_when_built_and_unpickled(case):
    fields, error, says = BAD_STATS[case]
    with pytest.raises(error, match=says):
        vt.Stats(**fields)
    with pytest.raises(error, match=says):
        pickle.loads(forged_pickle(fields))


def test_good_stats_round_trip_and_m_step_refuses_what_would_overflow():
    s = good_stats()
    back = pickle.loads(pickle.dumps(s))
    assert np.array_equal(back.n, s.n) and back.count == s.count
    # Consistent fields, but a mean that overflows a float: no model.
    tiny = vt.Stats(np.array([1e-300, 30.0]), s.first * [[1e10], [1]], s.second, s.count, s.loglik)
    with pytest.raises(ValueError, match=r"^m_step: component 0 .*not finite"):
        vt.m_step(tiny)


# --- vectors below the E-step's floor


@pytest.mark.parametrize("sums", ["ordered", "blocked"])
def test_stats_report_vectors_below_the_floor_and_score_them_exactly(sums):
    # Vector 7 lies 200,000 deviations from every component: its log-density
    # (about -2e10) is below the E-step's floor of -5e9, so it gets no
    # posterior; the statistics say so and score it exactly.
    far = X.copy()
    far[7] = [2e5, 2e5]
    s = vt.stats(START, far, sums=sums)
    exact = vt.score_samples(START, far)
    assert exact[7] < -1e10
    assert s.floored == 1 and s.count == len(far)
    assert s.n.sum() == pytest.approx(s.count - s.floored, rel=1e-6)
    assert s.loglik == pytest.approx(exact.sum(), rel=1e-12)
    # The floor of the plain data is no vector at all, and loglik is the
    # E-step's own sum, which em() scores.
    plain = vt.stats(START, X, sums=sums)
    assert plain.floored == 0
    assert plain.loglik / plain.count == vt.em(X, START, max_iter=1, sums=sums).history[0]


def test_floored_vectors_count_by_weight_and_add_up():
    far = X.copy()
    far[0] = [-3e5, 0.0]
    w = np.full(len(far), 2.0)
    w[0] = 3.5
    s = vt.stats(START, far, sample_weight=w)
    assert s.floored == 3.5
    halves = vt.stats(START, far[:30], sample_weight=w[:30]) + vt.stats(START, far[30:], sample_weight=w[30:])
    assert halves.floored == 3.5
    adapted = vt.map_adapt(START, s, params="wm")  # a floored vector moves nothing
    assert adapted.Cls == 2
    with pytest.raises(ValueError, match=r"^Stats: floored is 99\.0, must lie between 0 and count"):
        vt.Stats(s.n, s.first, s.second, 10.0, s.loglik, 99.0)
