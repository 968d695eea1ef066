"""Seeded data sets shared by the exactness tests, and the few helpers that
the companion's tests share (at the end).

Each set is small enough for the plain-Python reference to train on in well
under a second, and each one aims at a place where a fast implementation can
drift from the plain computation: distance ties on integer grids, repeated
vectors (zero spreads, empty clusters), one dimension, a large common offset
(cancellation in the one-pass variance), rows longer than the first, and
ordinary gaussian blobs.  Everything is a list of lists of Python floats.
"""

import signal
import warnings

import numpy as np
import pytest

import reference as ref
import vqgauss
import vqgauss_tools as vt

# What the splitting driver prints when it refuses, for every test of a refusal.
REFUSAL = "\n".join(ref.REFUSAL_LINES) + "\n"

# A shell that starts a command in the background without job control (a
# subshell's `cmd &`, nohup, some CI runners) starts it with SIGINT ignored,
# and Python then installs no KeyboardInterrupt handler: the Ctrl-C tests
# would see nothing.  With the handler installed here, the children that the
# tests start get SIGINT's default action again, as under a terminal.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def _blobs(seed, centres, n_per, scale, offset=0.0):
    rng = np.random.default_rng(seed)
    parts = [rng.normal(c, scale, size=(n_per, len(c))) for c in centres]
    return (np.concatenate(parts) + offset).tolist()


def _grid_ties():
    # 6 x 4 integer grid: every centre between two columns ties.
    return [[float(x), float(y)] for x in range(6) for y in range(4)]


def _grid_dups():
    # 3 x 3 grid, every point four times, interleaved (not sorted).
    pts = [[float(x), float(y)] for x in range(3) for y in range(3)]
    return [list(p) for _ in range(4) for p in pts]


def _one_dim():
    rng = np.random.default_rng(11)
    xs = np.concatenate([rng.normal(-3.0, 0.7, 20), rng.normal(2.0, 1.5, 28)])
    return [[float(v)] for v in xs]


def _offset():
    return _blobs(21, [(0.0, 0.0), (3.0, -1.0), (-2.0, 4.0)], 16, 0.8, offset=1e6)


def _ragged():
    # Only the first row's length counts; later rows carry junk beyond it.
    rng = np.random.default_rng(31)
    base = _blobs(32, [(0.0, 0.0), (5.0, 5.0)], 18, 1.0)
    rows = [base[0]]
    for row in base[1:]:
        extra = rng.normal(0.0, 1e3, size=int(rng.integers(1, 4))).tolist()
        rows.append(row + extra)
    return rows


def _quantised():
    # Uniform points on a 0.5 lattice: many exact duplicates and ties.
    rng = np.random.default_rng(41)
    return (np.round(rng.uniform(0.0, 4.0, size=(60, 2)) * 2.0) / 2.0).tolist()


def _int_lattice_1d():
    # Integer-valued 1-D data: EM components collapse onto single values and
    # are dropped in the middle of training.
    rng = np.random.default_rng(13)
    return np.round(rng.normal(0.0, 2.0, size=(60, 1))).tolist()


def _dense_cores():
    # Two groups, each a tight core inside a wide cloud: which core vectors
    # follow a split centre's offset copies depends on the exact size of the
    # split offset, so later splits are not washed out by k-means.
    rng = np.random.default_rng(55)
    parts = []
    for c in (0.0, 20.0):
        parts += [rng.normal(c, 0.01, 18), rng.normal(c, 2.0, 18)]
    rows = [[float(v)] for v in np.concatenate(parts)]
    rng.shuffle(rows)
    return rows


def _blobs3d():
    return _blobs(51, [(0, 0, 0), (4, 0, 1), (0, 5, -2)], 30, 1.0)


def _blobs5d():
    return _blobs(61, [(0, 0, 0, 0, 0), (3, 3, 0, -2, 1), (-3, 2, 4, 0, 0)], 50, 1.2)


DATASETS = {
    "grid_ties": _grid_ties(),
    "grid_dups": _grid_dups(),
    "one_dim": _one_dim(),
    "offset_1e6": _offset(),
    "ragged": _ragged(),
    "quantised": _quantised(),
    "int_lattice_1d": _int_lattice_1d(),
    "dense_cores": _dense_cores(),
    "blobs3d": _blobs3d(),
    "blobs5d": _blobs5d(),
}


@pytest.fixture(params=sorted(DATASETS), scope="session")
def dataset(request):
    """(name, data) for every seeded data set; tests must not modify data."""
    return request.param, DATASETS[request.param]


@pytest.fixture(scope="session")
def vq():
    return pytest.importorskip("vqgauss")


def assert_same(got, want):
    """Records (module or reference) or plain values equal bit for bit."""
    if not isinstance(want, (dict, list, float, int)):
        want = ref.record_dict(want)
    if not isinstance(got, (dict, list, float, int)):
        got = ref.record_dict(got)
    diff = ref.first_difference(got, want)
    assert diff is None, diff


def to_module(vq, rec):
    """A reference record as a vqgauss.RModelStage."""
    m = vq.RModelStage()
    for f in ref.RModelStage.FIELDS:
        setattr(m, f, getattr(rec, f))
    return m


# ------------------------------------------------ helpers of the companion's tests


@pytest.fixture(scope="session")
def blocked_set():
    """(X, start): blobs in five groups over three blocks of vectors, the
    last one short, and a five-component start (more than one chunk of four
    components in the moment sums)."""
    rng = np.random.default_rng(0)
    centres = np.array([[0.0, 0.0], [4.0, 0.0], [0.0, 5.0], [6.0, 6.0], [-5.0, 3.0]])
    n = 2 * vt._native.SUM_BLOCK + 700
    X = centres[rng.integers(0, 5, n)] + rng.normal(0, 1.0, (n, 2))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        start = vt.GaussianMixture(5, init="kmeans++", random_state=1, max_iter=1).fit(X).model_
    return X, start


def standardised(X):
    """X with its constant columns left out, each column to mean 0, deviation 1."""
    X = X[:, X.std(0) > 0]
    return (X - X.mean(0)) / X.std(0)


def random_start(X, k, seed, dev=1.0):
    """k components of equal weight on distinct data vectors, deviation dev."""
    rng = np.random.default_rng(seed)
    means = X[rng.choice(len(X), k, replace=False)]
    return vt.from_arrays(np.full(k, 1 / k), means, np.full(means.shape, dev))


def same_model(a, b):
    return (a.Cls, a.lnGaussPrb, a.Mean, a.Var, a.lnVar) == (b.Cls, b.lnGaussPrb, b.Mean, b.Var, b.lnVar)


def record_bits(model):
    """Every field of a record, floats by their bit patterns (NaN and -0.0
    compare exactly)."""

    def enc(v):
        if isinstance(v, float):
            return v.hex() if v == v else "nan:" + np.float64(v).tobytes().hex()
        if isinstance(v, list):
            return [enc(x) for x in v]
        return v

    return {f: enc(getattr(model, f)) for f in ref.RModelStage.FIELDS}


def small_model():
    """Two components in two dimensions."""
    return vt.from_arrays([0.6, 0.4], [[0.0, 0.0], [4.0, 1.0]], [[1.0, 2.0], [0.5, 1.5]])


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
    from sklearn.mixture import GaussianMixture

    w, mu, dev = vt.to_arrays(model)
    sk = GaussianMixture(len(w), covariance_type="diag")
    sk.weights_, sk.means_, sk.covariances_ = w, mu, dev**2
    sk.precisions_cholesky_ = 1.0 / dev
    sk.n_features_in_ = X.shape[1]
    return sk


def sklearn_posteriors(model, X):
    """(posteriors, log-densities) of X under the model, by scikit-learn."""
    sk = sklearn_loaded(model, X)
    return sk.predict_proba(X), sk.score_samples(X)
