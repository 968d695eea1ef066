"""Results on data large enough to be cut into many parallel chunks: the same
bits for every thread count, and the same as the plain transcription.

Each data set aims where the pruning of distances and the skipping of
negligible posteriors need their safety margins: distance ties on a grid,
repeated vectors, a large common offset (bounds far from 0), and clusters so
far apart that posteriors underflow to subnormal numbers or to 0.
"""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

import reference as ref
from conftest import assert_same, to_module

pytestmark = pytest.mark.exactness


def _grid(n=1500):
    rng = np.random.default_rng(5)
    return rng.integers(0, 7, size=(n, 2)).astype(float)


def _offset(n=1500):
    rng = np.random.default_rng(6)
    centres = rng.normal(0, 3, size=(6, 3))
    return 1e6 + centres[rng.integers(0, 6, n)] + rng.normal(0, 0.7, size=(n, 3))


def _far(n=1500):
    # 1-D groups 37 to 40 deviations apart: the posteriors of the far group
    # land between e^-750 and e^-708 (subnormal) or below (exactly 0).
    rng = np.random.default_rng(7)
    centres = np.array([0.0, 37.5, 76.0, 114.0])
    return (centres[rng.integers(0, 4, n)] + rng.normal(0, 1.0, n))[:, None]


def _repeats(n=1500):
    rng = np.random.default_rng(8)
    pts = rng.normal(0, 2, size=(40, 4))
    return pts[rng.integers(0, 40, n)]


DATA = {"grid": _grid, "offset": _offset, "far": _far, "repeats": _repeats}

# Runs in a fresh interpreter with VQGAUSS_NUM_THREADS set, prints the results.
_SCRIPT = r"""
import json, sys
import numpy as np
sys.path[:0] = json.loads(sys.argv[2])
import vqgauss
X = np.load(sys.argv[1])
L = X.tolist()
lbg, gm = vqgauss.TLindeBuzoGray(), vqgauss.TGaussianMixture()
rec = lambda m: {f: getattr(m, f) for f in ("Flag", "Cls", "indexCmp", "indexCls", "maxVar",
                                           "lnGaussPrb", "Mean", "Var", "lnVar")}
cb = lbg.LindeBuzoGray_N(L, 8)
km = lbg.K_MeanGeneral(L, cb)
em = gm.EM_Alg(L, 8)
out = {"lbg": rec(cb), "kmeans": rec(km), "em": rec(em), "lik": gm.Likelihood(L, em)}
print(json.dumps(out, default=float))
"""


def _run(path, threads):
    env = dict(os.environ, VQGAUSS_NUM_THREADS=str(threads))
    done = subprocess.run([sys.executable, "-c", _SCRIPT, str(path), json.dumps(sys.path)],
                          env=env, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.splitlines()[-1], parse_constant=float)


@pytest.mark.parametrize("name", sorted(DATA))
def test_same_bits_for_every_thread_count(tmp_path, name):
    path = tmp_path / f"{name}.npy"
    np.save(path, DATA[name]())
    one = _run(path, 1)
    for threads in (2, 3):
        # JSON keeps every double exactly (shortest round-trip repr).
        assert _run(path, threads) == one, f"{threads} threads differ from 1"
    assert one["em"]["Cls"] > 0


@pytest.mark.parametrize("name", ["grid", "far"])
def test_large_sets_match_the_transcription(vq, name):
    data = DATA[name]().tolist()
    lbg, gm = vq.TLindeBuzoGray(), vq.TGaussianMixture()
    start = ref.RModelStage(Cls=3, Mean=[list(data[0]), list(data[1]), list(data[2])])
    got = lbg.K_MeanGeneral(data, to_module(vq, start))
    assert_same(got, ref.K_MeanGeneral(data, start))
    assert gm.Likelihood(data, got) == ref.Likelihood(data, ref.from_record(got))


@pytest.mark.parametrize("name", ["far", "offset", "repeats"])
def test_likelihood_of_many_components_matches_the_transcription(vq, name):
    # Eight components: most vectors' densities are bounded and only the
    # components near each vector computed; the score must not change.
    data = DATA[name]().tolist()
    model = vq.TGaussianMixture().EM_Alg(data, 8)
    assert model.Cls >= 4
    want = ref.Likelihood(data, ref.from_record(model))
    assert vq.TGaussianMixture().Likelihood(data, model) == want
    # Weights of zero and a component far from everything change nothing either.
    model.lnGaussPrb = [float("-inf")] + list(model.lnGaussPrb[1:])
    assert vq.TGaussianMixture().Likelihood(data, model) == ref.Likelihood(data, ref.from_record(model))
