"""Weights and statistics from outside: every weighted sum must come out
finite, and a Stats (built, added or unpickled) must hold sums that some
finite data could have given; anything else is refused by name, never
turned into a model."""

import math
import pickle
import warnings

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
    "n above count": (altered(count=2.0), ValueError, r"^Stats: n sums to .*, more than count \(2\.0\)"),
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
    with pytest.raises(ValueError, match=r"^map_adapt: component 0 comes to a posterior mean of first / n"):
        vt.map_adapt(START, tiny, params="mv")


def test_map_adapt_from_stats_of_no_vectors_is_the_ubm():
    s = good_stats()
    empty = vt.Stats(0 * s.n, 0 * s.first, 0 * s.second, 0, 0.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        adapted = vt.map_adapt(START, empty, params="wmv")
    w, mu, dev = vt.to_arrays(START)
    aw, amu, adev = vt.to_arrays(adapted)
    assert np.allclose(aw, w, rtol=1e-15) and np.array_equal(amu, mu) and np.array_equal(adev, dev)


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


def test_fits_with_vectors_below_the_floor_report_their_true_likelihood_and_warn():
    # Three sentinel rows lie 10^6 deviations out: EM gives them no
    # posterior, so the weights fall short of 1 by their share; the history
    # and lower_bound_ are the true mean log-likelihood, as stats and
    # score_samples give it, and the fit says what happened.
    far = np.vstack([X, [[-1e6, 0.0]] * 3])
    exact = vt.stats(START, far)
    assert exact.floored == 3
    with pytest.warns(vt.FarVectorsWarning, match=r"^3 of 63 vectors lie too far .* sum to about 0\.952"):
        r = vt.em(far, START, max_iter=1)
    with pytest.warns(vt.FarVectorsWarning, match=r"^3 of 63 vectors"):
        assert vt.em(far.tolist(), START, max_iter=1).history[0] == r.history[0]
    assert r.history[0] == pytest.approx(exact.loglik / exact.count, rel=1e-12)
    with pytest.warns(vt.FarVectorsWarning):
        step = vt.m_step(exact)
    assert sum(math.exp(w) for w in step.model.lnGaussPrb) == pytest.approx(60 / 63, rel=1e-9)
    # The stop rule follows the E-step's own sums, where those rows count at
    # the floor, so the run converges as EM climbs; their true log-densities
    # swing with every change of the deviations.
    with pytest.warns(vt.FarVectorsWarning):
        assert vt.em(far, START).converged
    pytest.importorskip("sklearn")
    with pytest.warns(vt.FarVectorsWarning):
        g = vt.GaussianMixture(2, init=START).fit(far)
    assert g.lower_bound_ == pytest.approx(g.lower_bounds_[-1]) and g.lower_bound_ < -1e10


# One vector (20) so far from components this narrow that its log-density
# overflows: every call that sums log-densities names it.
NARROW = vt.from_arrays([0.5, 0.5], [[0.0, 0.0], [1e-5, 1e-5]], [[1e-6, 1e-6]] * 2)
OVERFLOWING = np.vstack([1e-6 * np.random.default_rng(0).normal(size=(20, 2)), [[1e150, 0.0]]])
UNSCORED_CALLS = {
    "stats": lambda: vt.stats(NARROW, OVERFLOWING),
    "stats blocked": lambda: vt.stats(NARROW, OVERFLOWING, sums="blocked"),
    "map_adapt": lambda: vt.map_adapt(NARROW, OVERFLOWING),
    "partial_fit": lambda: (
        pytest.importorskip("sklearn") and vt.GaussianMixture(2, init=NARROW).partial_fit(OVERFLOWING)
    ),
    "em": lambda: vt.em(OVERFLOWING, NARROW),
}


@pytest.mark.parametrize("call", sorted(UNSCORED_CALLS))
def test_a_vector_whose_log_density_overflows_is_refused_by_name(call):
    says = r"^data: a vector lies too far" if call == "em" else r"^vector 20 lies too far from every component"
    with pytest.raises(ValueError, match=says):
        UNSCORED_CALLS[call]()
