"""A model that loses its last component stops at that M-step, with one
message on every path (in process, ordered or blocked sums, Dask, the
estimator), and MAP adaptation floors its deviations as EM does."""

import math

import numpy as np
import pytest

import vqgauss_tools as vt


def constant_in_one_dimension():
    # Dimension 1 holds a single value: every component collapses there in
    # the first M-step unless a variance floor keeps it.
    rng = np.random.default_rng(3)
    X = np.column_stack([rng.normal(0, 1, 200), np.full(200, 0.1)])
    start = vt.from_arrays([0.5, 0.5], [[-1.0, 0.1], [1.0, 0.1]], [[1.0, 1.0], [1.0, 1.0]])
    return X, start


def far_from_every_component():
    # Every vector lies so far from the model that its log-density falls
    # below the E-step's floor: no component gets any posterior mass.
    X = np.full((50, 2), 1e5) + np.arange(100.0).reshape(50, 2)
    start = vt.from_arrays([0.5, 0.5], [[0.0, 0.0], [1.0, 1.0]], [[1e-6, 1e-6], [1e-6, 1e-6]])
    return X, start


CASES = {"constant dimension": constant_in_one_dimension, "far data": far_from_every_component}


@pytest.mark.parametrize("case", sorted(CASES))
@pytest.mark.parametrize("sums", ["ordered", "blocked"])
def test_em_stops_at_the_m_step_that_loses_the_last_component(case, sums):
    X, start = CASES[case]()
    seen = []
    with pytest.raises(ValueError, match=r"^em: training lost every component") as e:
        vt.em(X, start, max_iter=200_000, sums=sums, callback=seen.append)
    assert seen == []  # the first M-step lost both; no iteration on an empty model
    assert len(str(e.value)) < 300


def test_dask_and_the_estimator_say_the_same():
    X, start = constant_in_one_dimension()
    with pytest.raises(ValueError) as in_process:
        vt.em(X, start, sums="blocked")
    da = pytest.importorskip("dask.array")
    with pytest.raises(ValueError) as dask:
        vt.em(da.from_array(X, chunks=64), start)
    assert str(dask.value) == str(in_process.value)
    pytest.importorskip("sklearn")
    w, mu, dev = vt.to_arrays(start)
    gm = vt.GaussianMixture(2, weights_init=w, means_init=mu, precisions_init=dev**-2, reg_covar=0)
    with pytest.raises(ValueError, match=r"^em: training lost every component"):
        gm.fit(X)


def test_a_one_component_start_that_collapses_is_named_on_dask():
    X, _ = constant_in_one_dimension()
    one = vt.from_arrays([1.0], [[0.0, 0.1]], [[1.0, 1.0]])
    da = pytest.importorskip("dask.array")
    with pytest.raises(ValueError, match=r"^em: training lost every component \(component 0 narrowed"):
        vt.em(da.from_array(X, chunks=100), one)


def test_stats_of_data_below_the_floor_are_empty_in_both_sums():
    X, start = far_from_every_component()
    for sums in ("ordered", "blocked"):
        s = vt.stats(start, X, sums=sums)
        assert np.all(s.n == 0) and np.all(s.first == 0) and np.all(s.second == 0)


# --- MAP adaptation: the variance floor of EM


def test_map_adapt_refuses_a_collapse_whatever_the_constant_rounds_to():
    rng = np.random.default_rng(5)
    ubm = vt.from_arrays([1.0], [[0.0, 0.0]], [[1.0, 1.0]])
    for c in (0.1, 0.3, 1 / 3, 0.7, math.pi, 1e3 / 7):
        X = np.column_stack([rng.normal(0, 1, 100), np.full(100, c)])
        with pytest.raises(ValueError, match=r"^map_adapt: component 0 adapts to a deviation of .* dimension 1"):
            vt.map_adapt(ubm, X, relevance=0, params="mv")
        m = vt.map_adapt(ubm, X, relevance=0, params="mv", reg_covar=1e-6)
        assert m.Var[0][1] == pytest.approx(1e-3, rel=1e-6)


def test_map_adapt_reg_covar_is_added_to_adapted_variances_alone():
    rng = np.random.default_rng(6)
    ubm = vt.from_arrays([0.5, 0.5], [[0.0], [5.0]], [[1.0], [2.0]])
    X = rng.normal(0, 1, (80, 1))
    plain = vt.map_adapt(ubm, X, params="mv")
    floored = vt.map_adapt(ubm, X, params="mv", reg_covar=0.25)
    np.testing.assert_allclose(np.square(floored.Var), np.square(plain.Var) + 0.25, rtol=1e-12)
    assert vt.map_adapt(ubm, X, params="m", reg_covar=0.25).Var == ubm.Var  # variances not adapted
    for bad, exc in ((-1.0, ValueError), (math.inf, ValueError), ("1", TypeError)):
        with pytest.raises(exc, match="reg_covar"):
            vt.map_adapt(ubm, X, params="mv", reg_covar=bad)
