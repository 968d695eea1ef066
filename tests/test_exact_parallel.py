"""Thread counts: every result has the same bits for every number of threads
per loop, and, on data large enough to be cut into many parallel chunks,
the same as the plain transcription.

The module runs in fresh interpreters with VQGAUSS_NUM_THREADS set; the
companion's calls under threads(n), its blocked sums among them; and a pool
that cannot start its threads leaves the work to those it could start.  Each
data set aims where the pruning of distances and the skipping of negligible
posteriors need their safety margins: distance ties on a grid, repeated
vectors, a large common offset (bounds far from 0), and clusters so far
apart that posteriors underflow to subnormal numbers or to 0.
"""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from sklearn.datasets import load_wine

import reference as ref
import vqgauss_tools as vt
from conftest import assert_same, em_alg_start, record_bits, to_module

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


def test_the_companions_calls_give_the_same_bits_for_any_thread_count():
    X = load_wine().data
    X = (X - X.mean(0)) / X.std(0)
    start = em_alg_start(X, 4)

    def run():
        labels, distances = vt.assign(start, X)
        model = vt.em(X, start).model
        return record_bits(model), vt.score_samples(start, X).tolist(), labels.tolist(), distances.tolist()

    with vt.threads(1):
        assert vt.get_num_threads() == 1
        one = run()
    before = vt.get_num_threads()
    with vt.threads(4):
        four = run()
    assert vt.get_num_threads() == before
    assert four == one


@pytest.mark.parametrize("stop", ["mean", "em_alg"])
def test_blocked_em_gives_the_same_bits_for_any_thread_count(blocked_set, stop):
    X, start = blocked_set
    runs = []
    for n in (1, 2, 3):
        with vt.threads(n):
            runs.append(vt.em(X, start, stop=stop, sums="blocked"))
    for r in runs[1:]:
        assert_same(r.model, runs[0].model)
        assert r.history.tolist() == runs[0].history.tolist()


def test_counts_up_to_the_cap_are_taken_and_a_refused_one_changes_nothing():
    cap, before = vt.max_threads(), vt.get_num_threads()
    for n in (cap + 1, 2**80):
        with pytest.raises(ValueError):
            vt.set_num_threads(n)
        assert vt.get_num_threads() == before
    with vt.threads(cap):
        assert vt.get_num_threads() == cap
    assert vt.get_num_threads() == before


# Runs in a child process with VQGAUSS_NUM_THREADS far above the cap and an
# address-space limit that leaves room for the call's own arrays but for
# few or no thread stacks.  The pool once threw while its first workers
# waited on the condition variables it then destroyed, and the call hung for
# ever; now the work runs on the threads that did start (at worst on the
# caller alone) and gives the bits of a run on one thread.  faulthandler is
# the watchdog.
_NO_THREADS = textwrap.dedent(r"""
    import faulthandler, resource, sys
    import numpy as np
    import vqgauss_tools as vt

    faulthandler.dump_traceback_later(60, exit=True)
    X = np.random.default_rng(1).normal(size=(64000, 2))
    m = vt.from_arrays([0.5, 0.5], [[0.0, 0.0], [1.0, 1.0]], [[1.0, 1.0], [2.0, 2.0]])

    def work():
        return [vt.score_samples(m, X), vt.predict_proba(m, X), vt.assign(m, X)[1],
                np.array(vt.em(X, m, max_iter=2).model.Mean)]

    with vt.threads(1):
        want = work()
    print(vt.get_num_threads(), vt.max_threads())
    vm = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1]) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (vm + int(sys.argv[1]),) * 2)
    got = work()
    print(all((a == b).all() for a, b in zip(got, want)))
""")


# Room beyond what the process has mapped: less than one thread stack (8 MB
# by default), a few, all (None: a stack and AddressSanitizer's bookkeeping,
# 16 MB, for each of the 4 x cores threads the pool may start, beside 100 MB
# for the work; a fixed 100 MB held them all on two cores, not on fifteen).
@pytest.mark.parametrize("room", [8 << 20, 24 << 20, None], ids=["no thread", "a few", "all"])
def test_threads_that_cannot_start_leave_the_work_to_fewer(room, tmp_path):
    if room == 24 << 20 and "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("AddressSanitizer aborts when its own bookkeeping of a new thread finds no room")
    if room is None:
        room = (100 << 20) + 4 * os.cpu_count() * (16 << 20)
    script = tmp_path / "no_threads.py"
    script.write_text(_NO_THREADS)
    # Without the allocator settings that other tests' libraries leave in
    # os.environ (Dask's MALLOC_TRIM_THRESHOLD_), which change what fits.
    env = {k: v for k, v in os.environ.items() if not k.startswith("MALLOC_")}
    env.update(PYTHONPATH=os.pathsep.join(sys.path), VQGAUSS_NUM_THREADS="100000")
    out = subprocess.run([sys.executable, str(script), str(room)], capture_output=True, text=True, env=env,
                         timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    counts, same = out.stdout.split("\n")[:2]
    n, cap = map(int, counts.split())
    assert n == cap == 4 * os.cpu_count()
    assert same == "True"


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
