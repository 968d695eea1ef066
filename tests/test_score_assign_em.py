"""The companion package vqgauss_tools: per-vector scores, assignment, EM
from any start, models as arrays and files, and the scikit-learn estimators.

scikit-learn's GaussianMixture, loaded with the same parameters, is the
independent reference for the densities, posteriors and criteria; EM_Alg
itself is the reference for em(stop="em_alg"); plain NumPy sums in the
quantiser's order are the reference for assignment distances.
"""

import copy
import io
import math
import os
import pickle
import signal
import tracemalloc
import warnings
import zipfile

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.datasets import load_wine
from sklearn.mixture import GaussianMixture as SkGaussianMixture
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import check_estimator

import vqgauss
import reference as ref
import vqgauss_tools as vt
from conftest import DATASETS
from vqgauss_tools.estimators import (
    NOT_APPLICABLE_CHECKS,
    ComponentCountWarning,
    GaussianMixture,
    StartWarning,
    VectorQuantizer,
)

FIELDS = ["Flag", "Cls", "indexCmp", "indexCls", "maxVar", "lnGaussPrb", "Mean", "Var", "lnVar"]
WINE = load_wine().data
WINE_STD = (WINE - WINE.mean(0)) / WINE.std(0)


def bits(model):
    """Every field of a record, floats by their bit patterns (NaN and -0.0
    compare exactly)."""

    def enc(v):
        if isinstance(v, float):
            return v.hex() if v == v else "nan:" + np.float64(v).tobytes().hex()
        if isinstance(v, list):
            return [enc(x) for x in v]
        return v

    return {f: enc(getattr(model, f)) for f in FIELDS}


def em_alg_start(X, k):
    """EM_Alg's own starting model, as EM_Alg builds it: the splitting
    codebook; one centre completed by one re-estimation pass (k-means on a
    single centre is exactly that pass); components with a deviation of 1e-7
    or less in some dimension dropped."""
    q = vqgauss.TLindeBuzoGray()
    m = q.LindeBuzoGray_N(X, k)
    if m.Cls == 1 and not m.Var:
        m = q.K_MeanGeneral(X, m)
    keep = [j for j in range(m.Cls) if all(d > 1e-7 for d in m.Var[j])]
    out = vqgauss.RModelStage()
    out.Flag, out.Cls = m.Flag, len(keep)
    out.indexCmp, out.indexCls, out.maxVar = m.indexCmp, m.indexCls, m.maxVar
    for f in ("lnGaussPrb", "Mean", "Var", "lnVar"):
        setattr(out, f, [getattr(m, f)[j] for j in keep])
    return out


def sklearn_loaded(model, X):
    """scikit-learn's GaussianMixture holding exactly the model's parameters."""
    w, mu, dev = vt.to_arrays(model)
    sk = SkGaussianMixture(len(w), covariance_type="diag")
    sk.weights_, sk.means_, sk.covariances_ = w, mu, dev**2
    sk.precisions_cholesky_ = 1.0 / dev
    sk.n_features_in_ = X.shape[1]
    return sk


def small_model():
    """Two components in two dimensions."""
    return vt.from_arrays([0.6, 0.4], [[0.0, 0.0], [4.0, 1.0]], [[1.0, 2.0], [0.5, 1.5]])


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
    # The estimator's criteria on the same model.
    est = GaussianMixture(k).fit(X)
    sk = sklearn_loaded(est.model_, X)
    for crit in ("bic", "aic", "score"):
        assert getattr(est, crit)(X) == pytest.approx(getattr(sk, crit)(X), rel=1e-9)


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
    assert bits(r.model) == bits(vqgauss.TGaussianMixture().EM_Alg(X, k))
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
    assert bits(est.model_) == bits(r.model)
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


def test_results_do_not_depend_on_the_number_of_threads():
    start = em_alg_start(WINE_STD, 4)
    with vt.threads(1):
        assert vt.get_num_threads() == 1
        one = (bits(vt.em(WINE_STD, start).model), vt.score_samples(start, WINE_STD), vt.assign(start, WINE_STD))
    before = vt.get_num_threads()
    with vt.threads(4):
        four = (bits(vt.em(WINE_STD, start).model), vt.score_samples(start, WINE_STD), vt.assign(start, WINE_STD))
    assert vt.get_num_threads() == before
    assert one[0] == four[0]
    np.testing.assert_array_equal(one[1], four[1])
    np.testing.assert_array_equal(one[2][0], four[2][0])
    np.testing.assert_array_equal(one[2][1], four[2][1])


def test_seed_repeats_the_random_codebook():
    X = WINE.tolist()
    q = vqgauss.TLindeBuzoGray()
    vt.seed(12345)
    a = q.RandomInitPoint(X, 5).Mean
    vt.seed(12345)
    assert q.RandomInitPoint(X, 5).Mean == a


# ---------------------------------------------------------- bad input


def model_with(**fields):
    m = small_model()
    for k, v in fields.items():
        setattr(m, k, v)
    return m


X2 = [[0.0, 0.0], [1.0, 1.0], [4.0, 1.0]]

BAD_CALLS = [
    ("not a model", lambda: vt.score_samples([[1.0]], X2), TypeError, "RModelStage"),
    ("no components", lambda: vt.score_samples(model_with(Cls=0), X2), ValueError, "Cls must be at least 1"),
    ("too few rows", lambda: vt.predict_proba(model_with(Cls=3), X2), ValueError, "fewer than Cls"),
    ("other dimension", lambda: vt.score_samples(small_model(), [[1.0, 2.0, 3.0]]), ValueError,
     "but the data have dimension 3"),
    ("zero deviation", lambda: vt.score_samples(model_with(Var=[[1.0, 0.0], [1.0, 1.0]]), X2), ValueError,
     r"^model: Var row 0 component 1 is 0: a deviation must be positive and finite$"),
    ("NaN weight", lambda: vt.predict(model_with(lnGaussPrb=[math.nan, 0.0]), X2), ValueError, "lnGaussPrb"),
    ("infinite lnVar", lambda: vt.em(X2, model_with(lnVar=[[0.0, math.inf], [0.0, 0.0]])), ValueError, "lnVar"),
    # Finite, but the log of no double: the same rule as vqgauss's Likelihood.
    ("lnVar of no deviation", lambda: vt.score_samples(model_with(lnVar=[[0.0, -1e308], [0.0, 0.0]]), X2),
     ValueError, r"^model: lnVar row 0 component 1 is -1e\+308, not the log of a positive finite deviation"),
    # vqgauss reads the first D entries of longer rows; the companion refuses them.
    ("codebook of longer vectors", lambda: vt.assign(model_with(Mean=[[0.0] * 3, [1.0] * 3]), X2), ValueError,
     r"^model: row 0 of Mean has 3 components, but the data have dimension 2$"),
    ("NaN data", lambda: vt.score_samples(small_model(), [[0.0, math.nan]]), ValueError, "not finite"),
    ("empty vectors", lambda: vt.score_samples(small_model(), [[], []]), ValueError, "dimension 0"),
    ("codebook", lambda: vt.assign(model_with(Mean=[[0.0]]), X2), ValueError, "fewer than Cls|components"),
    ("huge centre", lambda: vt.assign(model_with(Mean=[[1e300, 0.0], [0.0, 0.0]]), X2), ValueError, "magnitude"),
    ("too far", lambda: vt.score_samples(vt.from_arrays([1.0], [[0.0]], [[1e-200]]), [[1e150]]), ValueError, "too far"),
    ("em on no data", lambda: vt.em([], small_model()), ValueError, "empty"),
    ("em stop", lambda: vt.em(X2, small_model(), stop="sklearn"), ValueError, "stop"),
    ("em max_iter", lambda: vt.em(X2, small_model(), max_iter=0), ValueError, "max_iter"),
    ("em max_iter type", lambda: vt.em(X2, small_model(), max_iter=2.5), TypeError, "max_iter"),
    ("em tol", lambda: vt.em(X2, small_model(), tol=math.nan), ValueError, "tol"),
    ("em callback", lambda: vt.em(X2, small_model(), callback=3), TypeError, "callback"),
    ("seed", lambda: vt.seed(-1), ValueError, "seed"),
    ("threads", lambda: vt.set_num_threads(0), ValueError, "threads"),
    ("to_arrays ragged", lambda: vt.to_arrays(model_with(Mean=[[0.0, 0.0], [1.0]])), ValueError, "differ"),
    ("from_arrays weight", lambda: vt.from_arrays([0.0, 1.0], [[0.0], [1.0]], [[1.0], [1.0]]), ValueError, "weights"),
    ("from_arrays shape", lambda: vt.from_arrays([1.0], [[0.0, 1.0]], [[1.0]]), ValueError, "shape"),
    ("from_arrays ragged", lambda: vt.from_arrays([1.0, 1.0], [[0.0, 1.0], [1.0]], [[1.0]]), ValueError, "2-D"),
    ("from_arrays text", lambda: vt.from_arrays(["a"], [[0.0]], [[1.0]]), TypeError, "real numbers"),
]


# A data set whose printed form would run to megabytes: no message may show it.
BIG = [[float((7 * i + k) % 13) for k in range(39)] for i in range(2000)]
BIG_MODEL = vt.from_arrays([0.5, 0.5], [[1.0] * 39, [5.0] * 39], [[2.0] * 39, [3.0] * 39])

BAD_CALLS += [
    ("em max_iter beyond a C int", lambda: vt.em(BIG, BIG_MODEL, max_iter=2**31), ValueError,
     r"^max_iter must be between 1 and 2147483647, got 2147483648$"),
    ("em tol beyond a double", lambda: vt.em(X2, small_model(), tol=10**400), ValueError,
     r"^tol must be finite and not negative, got an int too large for a float$"),
    ("em stop as an array", lambda: vt.em(X2, small_model(), stop=np.array([1, 2])), ValueError,
     r"^stop must be 'mean' or 'em_alg', got ndarray$"),
    ("em sums as an array", lambda: vt.em(X2, small_model(), sums=np.array([1, 2])), ValueError, r"^sums must be"),
    ("threads beyond a C int", lambda: vt.set_num_threads(2**31), ValueError,
     r"^the number of threads must be at most"),
    ("to_arrays log-weight 1000", lambda: vt.to_arrays(model_with(lnGaussPrb=[1000.0, 0.0])), ValueError,
     r"^model: lnGaussPrb\[0\] = 1000.0 is the log of no weight"),
    ("to_arrays NaN log-weight", lambda: vt.to_arrays(model_with(lnGaussPrb=[0.0, math.nan])), ValueError,
     r"lnGaussPrb\[1\] = nan"),
    ("mixture max_iter beyond a C int", lambda: GaussianMixture(2, max_iter=2**31).fit(BIG), ValueError,
     r"^max_iter must be between"),
    ("mixture tol beyond a double", lambda: GaussianMixture(2, tol=10**400).fit(BIG), ValueError, r"^tol must be"),
    ("mixture init as an array", lambda: GaussianMixture(2, init=np.zeros(3)).fit(BIG), ValueError,
     r"^init must be 'lbg' or 'random' or 'kmeans\+\+', got ndarray"),
    ("quantiser init as an array", lambda: VectorQuantizer(2, init=np.zeros(3)).fit(BIG), ValueError, r"^init must be"),
    ("mixture n_components as text", lambda: GaussianMixture("2").fit(BIG), TypeError, r"^n_components must be"),
]


@pytest.mark.parametrize("call,exc,match", [c[1:] for c in BAD_CALLS], ids=[c[0] for c in BAD_CALLS])
def test_bad_input_is_refused_clearly(call, exc, match, capfd):
    with pytest.raises(exc, match=match) as e:
        call()
    assert len(str(e.value)) < 300
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("verbose", ["loud", -1, 1.5, None])
def test_mixture_verbose_is_checked_before_any_output(verbose, capfd):
    with pytest.raises(TypeError, match=r"^verbose must be an int of at least 0"):
        GaussianMixture(2, verbose=verbose).fit(WINE)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("answer, stops", [
    (False, True), (np.False_, True), (np.bool_(False), True),
    (None, False), (True, False), (np.True_, False), (0, False), ("", False), (np.zeros(2), False),
], ids=repr)
def test_em_callback_stops_on_false_alone(answer, stops):
    r = vt.em(WINE_STD, em_alg_start(WINE_STD, 3), max_iter=5, tol=0.0, callback=lambda p: answer)
    assert r.n_iter == (1 if stops else 5)


def test_vector_quantizer_transform_refuses_what_predict_refuses():
    vq = VectorQuantizer(3).fit(WINE)
    X = WINE.copy()
    X[4, 2] = 1e200  # its squares overflow
    for method in ("predict", "score", "transform"):
        with pytest.raises(ValueError, match=r"vector 4 component 2 is 1e\+200, beyond the largest magnitude"):
            getattr(vq, method)(X)


def test_arguments_are_not_changed():
    X = np.array(X2)
    Xc = X.copy()
    m = small_model()
    before = bits(m)
    vt.score_samples(m, X)
    vt.em(X, m, max_iter=3)
    vt.assign(m, X)
    with pytest.raises(ValueError):
        vt.em(X, model_with(Var=[[1.0, 0.0], [1.0, 1.0]]))
    assert bits(m) == before
    np.testing.assert_array_equal(X, Xc)


# ------------------------------------------------------- arrays, files


def odd_record():
    """A record as nothing trains it: ragged rows, NaN, -0.0, infinities,
    more rows than Cls, negative indices, Flag false."""
    m = vqgauss.RModelStage()
    m.Flag, m.Cls, m.indexCmp, m.indexCls, m.maxVar = False, 2, -7, 2**31 - 1, -0.0
    m.lnGaussPrb = [math.nan, -math.inf, 1e-310]
    m.Mean = [[1.0, 2.0, 3.0], [], [0.1]]
    m.Var = []
    m.lnVar = [[math.inf], [-0.0, 5e-324]]
    return m


@pytest.mark.parametrize("make", [odd_record, lambda: vqgauss.TGaussianMixture().EM_Alg(WINE, 4), vqgauss.RModelStage],
                         ids=["odd", "trained", "empty"])
def test_save_load_round_trips_every_field_exactly(tmp_path, make):
    m = make()
    path = tmp_path / "model.bin"  # no .npz suffix added
    vt.save(m, path)
    assert os.listdir(tmp_path) == ["model.bin"]
    assert bits(vt.load(path)) == bits(m)
    buf = io.BytesIO()
    vt.save(m, buf)
    buf.seek(0)
    assert bits(vt.load(buf)) == bits(m)
    # Plain arrays only: the file reads without pickle support.
    with np.load(path, allow_pickle=False) as f:
        assert all(f[k].dtype != object for k in f.files)


def test_arrays_round_trip():
    m = vqgauss.TGaussianMixture().EM_Alg(WINE, 3)
    w, mu, dev = vt.to_arrays(m)
    assert w.shape == (3,) and mu.shape == dev.shape == (3, 13)
    back = vt.from_arrays(w, mu, dev)
    assert back.Mean == m.Mean and back.Var == m.Var and back.lnVar == m.lnVar
    np.testing.assert_allclose(back.lnGaussPrb, m.lnGaussPrb, rtol=1e-15)


class _Trap:
    sprung = False

    def __reduce__(self):
        return (_spring, ())


def _spring():
    _Trap.sprung = True
    return 0


def _npz(**arrays):
    buf = io.BytesIO()
    np.savez(buf, **arrays)
    return buf.getvalue()


def _valid(**changes):
    buf = io.BytesIO()
    vt.save(small_model(), buf)
    with np.load(io.BytesIO(buf.getvalue())) as f:
        arrays = {k: f[k] for k in f.files}
    arrays.update(changes)
    for k in [k for k, v in changes.items() if v is None]:
        del arrays[k]
    return _npz(**arrays)


def _members(members, compression=zipfile.ZIP_STORED):
    """A zip of the given {name: bytes} members, written as they are."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as z:
        for name, data in members.items():
            z.writestr(name, data)
    return buf.getvalue()


def _valid_members(**changes):
    with zipfile.ZipFile(io.BytesIO(_valid())) as z:
        members = {n: z.read(n) for n in z.namelist()}
    return {**members, **changes}


def _npy_header(shape, descr="<f8"):
    buf = io.BytesIO()
    np.lib.format.write_array_header_1_0(buf, {"descr": descr, "fortran_order": False, "shape": shape})
    return buf.getvalue()


def _claimed_size():
    # The directory entry of Mean.npy claims 4 GB that the file does not hold.
    data = bytearray(_valid())
    at = data.index(b"Mean.npy", data.index(b"PK\x01\x02")) - 46  # its directory entry
    data[at + 20 : at + 28] = (0xFFFFFF00).to_bytes(4, "little") * 2
    return bytes(data)


def _directory_field(offset, value):
    # A two-byte field of Mean.npy's directory entry: its flags (8; bit 0
    # marks it encrypted) or the zip version needed to extract it (6).
    data = bytearray(_valid())
    at = data.index(b"Mean.npy", data.index(b"PK\x01\x02")) - 46
    data[at + offset : at + offset + 2] = value.to_bytes(2, "little")
    return bytes(data)


# Small files that once took unbounded time and memory (a compressed member
# expanding to 800 MB, a member or header claiming more than the file holds,
# a directory of thousands of members): each is refused from its directory
# and headers before any data are read.
HOSTILE_FILES = [
    ("compressed bomb", lambda: _members(
        _valid_members(**{"Mean.npy": _npy_header((10**8,)) + bytes(8 * 10**6)}), zipfile.ZIP_DEFLATED),
     "compressed"),
    ("savez_compressed", lambda: _members(_valid_members(), zipfile.ZIP_DEFLATED), "compressed"),
    ("claimed member size", _claimed_size, "more than the file holds|damaged"),
    ("claimed array shape", lambda: _members(_valid_members(**{"lnGaussPrb.npy": _npy_header((10**12,))})),
     r"declares 1000000000000 values"),
    ("claimed rows", lambda: _valid(Mean_rows=np.array([10**12], dtype=np.int64)), "do not add up"),
    ("huge header", lambda: _members(_valid_members(**{"Cls.npy": b"\x93NUMPY\x02\x00" + (10**6).to_bytes(4, "little")
                                                               + b" " * 10**6})), "member Cls is no .npy array"),
    ("thousands of members", lambda: _members({f"m{i}.npy": b"" for i in range(20000)}), "20000 members"),
    ("unexpected big member", lambda: _members(_valid_members(**{"junk.npy": bytes(4 * 10**6)})), "unexpected"),
]

BAD_FILES = [
    ("empty", lambda: b"", "not a vqgauss model file: the file is empty"),
    ("text", lambda: b"hello, world\n" * 10, "not a vqgauss model file: it is no .npz"),
    ("random bytes", lambda: np.random.default_rng(3).bytes(5000), "not a vqgauss model file: it is no .npz"),
    ("pickle", lambda: pickle.dumps(small_model()), "not a vqgauss model file: it holds a pickle"),
    ("pickled member", lambda: _valid(format=np.array([_Trap()], dtype=object)), "format must be a 0-D array of str"),
    ("npy", lambda: (lambda b: (np.save(b, np.arange(3)), b.getvalue())[1])(io.BytesIO()), "single .npy"),
    ("foreign npz", lambda: _npz(a=np.arange(3)), "no format entry"),
    ("foreign format", lambda: _valid(format=np.array("other")), "no format entry"),
    ("version", lambda: _valid(version=np.array(2, dtype=np.int64)), "version 2"),
    ("missing", lambda: _valid(lnVar_rows=None), "missing"),
    ("extra", lambda: _valid(more=np.arange(2)), "unexpected"),
    ("dtype", lambda: _valid(Cls=np.array(2.0)), "Cls must be"),
    ("int range", lambda: _valid(Cls=np.array(2**31, dtype=np.int64)), "C int"),
    ("rows", lambda: _valid(Mean_rows=np.array([2, 3], dtype=np.int64)), "do not add up"),
    ("negative rows", lambda: _valid(Mean_rows=np.array([5, -1], dtype=np.int64)), "do not add up"),
    ("truncated", lambda: _valid()[:200], "not a vqgauss model file|damaged"),
    # zipfile raises RuntimeError and NotImplementedError for these
    ("encrypted member", lambda: _directory_field(8, 1), "member Mean is encrypted"),
    ("newer zip version", lambda: _directory_field(6, 99), r"damaged \.npz archive \(zip file version 9\.9\)"),
]


@pytest.mark.parametrize("content,match", [b[1:] for b in BAD_FILES + HOSTILE_FILES],
                         ids=[b[0] for b in BAD_FILES + HOSTILE_FILES])
def test_load_refuses_malformed_and_foreign_files(tmp_path, content, match):
    path = tmp_path / "m.npz"
    path.write_bytes(content())
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match=match) as e:
            vt.load(path)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert not _Trap.sprung
    # a short message that never suggests unpickling, and no data read
    assert "pickle=" not in str(e.value) and "pickle.load" not in str(e.value)
    assert len(str(e.value)) < 300 + len(str(path))
    assert peak < 2 * path.stat().st_size + (1 << 20)


def test_a_model_file_with_any_bit_flipped_loads_or_is_a_value_error():
    data = _valid()
    rng = np.random.default_rng(21)
    for _ in range(1000):
        damaged = bytearray(data)
        damaged[int(rng.integers(len(damaged)))] ^= 1 << int(rng.integers(8))
        try:
            vt.load(io.BytesIO(bytes(damaged)))
        except ValueError as e:
            assert len(str(e)) < 300
    assert not _Trap.sprung


def test_load_of_dev_zero_says_what_it_is_not():
    with pytest.raises(ValueError, match="not a vqgauss model file: it starts with zero bytes"):
        vt.load("/dev/zero")


@pytest.mark.parametrize("call", [lambda: vt.load(3.5), lambda: vt.load(None), lambda: vt.save(small_model(), 3)])
def test_files_that_are_no_path_or_file_object_are_type_errors(call):
    with pytest.raises(TypeError, match="file must be a path or a binary file object"):
        call()


def test_load_of_a_missing_file_is_an_os_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        vt.load(tmp_path / "absent.npz")


# ---------------------------------------------------------- estimators


@pytest.mark.parametrize("init", ["lbg", "random", "kmeans++", "model", "codebook"])
def test_gaussian_mixture_inits(init):
    if init == "model":
        init = vqgauss.TGaussianMixture().EM_Alg(WINE_STD, 3)
    elif init == "codebook":
        init = vqgauss.TLindeBuzoGray().RandomInitPoint(WINE_STD.tolist(), 3)
    a = GaussianMixture(3, init=init, random_state=0).fit(WINE_STD)
    b = GaussianMixture(3, init=init, random_state=0).fit(WINE_STD)
    assert bits(a.model_) == bits(b.model_)
    assert a.weights_.shape == (3,) and a.means_.shape == a.covariances_.shape == (3, 13)
    np.testing.assert_allclose(a.precisions_cholesky_**-2, a.covariances_, rtol=1e-14)
    assert a.converged_ and a.n_iter_ >= 1 and a.lower_bound_ == a.lower_bounds_[-1]
    # EM does not lose likelihood: the fit scores at least the model that
    # entered its last scored iteration.
    assert a.score(WINE_STD) >= a.lower_bound_ - 1e-12


def test_gaussian_mixture_from_a_complete_model_starts_there():
    start = em_alg_start(WINE, 3)
    est = GaussianMixture(3, init=start, max_iter=200, tol=1e-4).fit(WINE)
    assert bits(est.model_) == bits(vt.em(WINE, start, max_iter=200, tol=1e-4, reg_covar=1e-6).model)


def test_gaussian_mixture_sample():
    est = GaussianMixture(2, random_state=3).fit(WINE_STD)
    X, y = est.sample(500)
    assert X.shape == (500, 13) and y.shape == (500,) and set(y) <= {0, 1}
    assert np.array_equal(est.sample(500)[0], X)  # seeded by random_state
    with pytest.raises(ValueError, match="n_samples"):
        est.sample(0)


def test_vector_quantizer_is_the_splitting_codebook():
    X = WINE_STD
    vq = VectorQuantizer(4).fit(X)
    cb = vqgauss.TLindeBuzoGray().LindeBuzoGray_N(X, 4)
    np.testing.assert_array_equal(vq.cluster_centers_, np.array(cb.Mean))
    labels, dist = vt.assign(cb, X)
    np.testing.assert_array_equal(vq.labels_, labels)
    np.testing.assert_array_equal(vq.predict(X), labels)
    d = vq.transform(X)
    np.testing.assert_array_equal(d.min(axis=1), dist)
    assert vq.inertia_ == pytest.approx((dist**2).sum(), rel=1e-12)
    assert vq.score(X) == -vq.inertia_


def test_fewer_components_warn():
    # A block of one repeated vector is a cluster with no spread: without a
    # variance floor the start drops it, as EM_Alg does (the default floor
    # keeps it), and k-means keeps its far empty centre out.
    rng = np.random.default_rng(5)
    X = np.concatenate([rng.normal(0, 1, (40, 2)), rng.normal(8, 1, (40, 2)), np.full((30, 2), 20.0)])
    with pytest.warns(ComponentCountWarning, match="2 components came back, 3"):
        est = GaussianMixture(3, reg_covar=0).fit(X)
    assert est.weights_.shape == (2,)
    assert GaussianMixture(3).fit(X).weights_.shape == (3,)
    far = vqgauss.RModelStage()
    far.Cls, far.Mean = 3, [[0.0, 0.0], [8.0, 8.0], [1e6, 1e6]]
    with pytest.warns(ComponentCountWarning, match="2 clusters came back, 3"):
        vq = VectorQuantizer(3, init=far).fit(X[:80])
    assert vq.cluster_centers_.shape == (2, 2)


def test_estimator_errors(capfd):
    with pytest.warns(StartWarning, match="12 vectors per component: 20 vectors for 2 components"):
        GaussianMixture(2, random_state=0).fit(WINE[:20])
    assert capfd.readouterr().out == ""  # k-means++ chosen before the driver could print its refusal
    with pytest.raises(ValueError, match="n_samples >= n_clusters"):
        VectorQuantizer(30, init="random").fit(WINE[:20])
    with pytest.raises(ValueError, match="init must be"):
        VectorQuantizer(2, init="best").fit(WINE)
    with pytest.raises(ValueError, match="Cls = 3"):
        GaussianMixture(2, init=em_alg_start(WINE, 3)).fit(WINE)
    with pytest.raises(ValueError, match="features"):
        GaussianMixture(2).fit(WINE).score(WINE[:, :5])


def test_pipeline_clone_and_pickle():
    pipe = make_pipeline(StandardScaler(), GaussianMixture(3)).fit(WINE)
    assert pipe.score(WINE) == pytest.approx(GaussianMixture(3).fit(WINE_STD).score(WINE_STD), rel=1e-12)
    labels = make_pipeline(StandardScaler(), VectorQuantizer(3)).fit_predict(WINE)
    assert labels.shape == (178,)

    start = em_alg_start(WINE_STD, 3)
    est = GaussianMixture(3, init=start, random_state=1)
    c = clone(est)
    assert c.get_params()["random_state"] == 1 and bits(c.init) == bits(start)
    assert not hasattr(c, "model_")

    fitted = GaussianMixture(3).fit(WINE_STD)
    back = pickle.loads(pickle.dumps(fitted))
    np.testing.assert_array_equal(back.score_samples(WINE_STD), fitted.score_samples(WINE_STD))
    assert bits(copy.deepcopy(fitted).model_) == bits(fitted.model_)


ESTIMATORS = [GaussianMixture(), VectorQuantizer(), GaussianMixture(init="kmeans++"), VectorQuantizer(init="kmeans++")]


@pytest.mark.parametrize("est", ESTIMATORS, ids=repr)
def test_check_estimator(est):
    # Every check applies, with either start, but the weighted quantiser's
    # equivalence with repeated vectors, whose start differs (its reason is
    # in NOT_APPLICABLE_CHECKS).
    expected = NOT_APPLICABLE_CHECKS[type(est).__name__]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        results = check_estimator(est, expected_failed_checks=expected, on_skip=None)
    statuses = {r["check_name"]: r["status"] for r in results}
    assert not [n for n, s in statuses.items() if s == "failed"]
    # Every check declared not applicable really fails for that reason.
    assert all(statuses[n] == "xfail" for n in expected)


def test_zip_is_a_valid_npz_archive(tmp_path):
    # The file is an ordinary .npz, readable by any NumPy.
    path = tmp_path / "m.npz"
    vt.save(small_model(), path)
    assert zipfile.is_zipfile(path)
    with np.load(path, allow_pickle=False) as f:
        assert str(f["format"]) == "vqgauss.RModelStage" and int(f["version"]) == 1
