"""Dask arrays: the same bits as in-process blocked sums for any chunking and
any LocalCluster of processes (1 or 2 workers of 1 or 2 threads), lazy
scoring, faults (a killed worker, a bad chunk, Ctrl-C), and many models
with client.map.

Skipped without dask[distributed], and under the sanitizer build, whose
preloaded runtime the worker processes would inherit.
"""

import os
import signal
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest

if "libasan" in os.environ.get("LD_PRELOAD", ""):
    pytest.skip("Dask's worker processes under the sanitizer build", allow_module_level=True)
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

import vqgauss_tools as vt  # noqa: E402
from conftest import assert_same  # noqa: E402

N = 20000
CHUNKINGS = {"one chunk": N, "equal": 4096, "ragged": 7777}


def _data(n=N, seed=0):
    rng = np.random.default_rng(seed)
    centres = np.array([[0.0, 0.0, 0.0], [4.0, 0.0, 1.0], [0.0, 5.0, -2.0], [6.0, 6.0, 3.0], [-5.0, 3.0, 0.0]])
    return centres[rng.integers(0, 5, n)] + rng.normal(0, 1.0, (n, 3))


X = _data()


@pytest.fixture(scope="module")
def start():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return vt.GaussianMixture(5, init="kmeans++", random_state=0, max_iter=1).fit(X).model_


@pytest.fixture(scope="module")
def in_process(start):
    """The in-process blocked results every Dask run must equal."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return {
            "em": vt.em(X, start, max_iter=12, stop="em_alg", sums="blocked"),
            "gm": vt.GaussianMixture(5, max_iter=8, sums="blocked", init_size=3000).fit(X),
            "vq": vt.VectorQuantizer(5, sums="blocked", init_size=3000).fit(X),
        }


def _fits(X_, start):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return {
            "em": vt.em(X_, start, max_iter=12, stop="em_alg"),
            "gm": vt.GaussianMixture(5, max_iter=8, init_size=3000).fit(X_),
            "vq": vt.VectorQuantizer(5, init_size=3000).fit(X_),
        }


def _assert_same_fits(got, want):
    assert_same(got["em"].model, want["em"].model)
    assert got["em"].history.tolist() == want["em"].history.tolist()
    assert_same(got["gm"].model_, want["gm"].model_)
    assert got["gm"].lower_bounds_.tolist() == want["gm"].lower_bounds_.tolist()
    assert_same(got["vq"].model_, want["vq"].model_)
    assert got["vq"].inertia_ == want["vq"].inertia_


@pytest.mark.parametrize("chunks", CHUNKINGS.values(), ids=CHUNKINGS.keys())
def test_default_scheduler_gives_the_in_process_bits(chunks, start, in_process):
    _assert_same_fits(_fits(da.from_array(X, chunks=(chunks, 3)), start), in_process)


def test_stats_of_a_dask_array_are_the_blocked_stats(start):
    want = vt.stats(start, X, sums="blocked")
    got = vt.stats(start, da.from_array(X, chunks=(7777, 3)))
    for field in ("n", "first", "second"):
        np.testing.assert_array_equal(getattr(got, field), getattr(want, field))
    assert (got.count, got.loglik) == (want.count, want.loglik)


def test_blocked_agrees_with_ordered_to_rounding(start, in_process):
    ordered = vt.em(X, start, max_iter=12, stop="em_alg")
    np.testing.assert_allclose(in_process["em"].model.Mean, ordered.model.Mean, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(in_process["em"].model.Var, ordered.model.Var, rtol=1e-12)


def test_scoring_is_lazy_and_exact(in_process):
    gm, vq = in_process["gm"], in_process["vq"]
    Xd = da.from_array(X, chunks=(7777, 3))
    for got, want in [
        (gm.score_samples(Xd), gm.score_samples(X)),
        (gm.predict_proba(Xd), gm.predict_proba(X)),
        (gm.predict(Xd), gm.predict(X)),
        (vq.predict(Xd), vq.predict(X)),
        (vt.assign(vq.model_, Xd)[1], vt.assign(vq.model_, X)[1]),
    ]:
        assert isinstance(got, da.Array)
        np.testing.assert_array_equal(got.compute(), want)
    assert gm.score(Xd) == gm.score(X)


def test_ordered_sums_refused_and_bad_arrays(start):
    Xd = da.from_array(X, chunks=(4096, 3))
    with pytest.raises(ValueError, match="sums='ordered' needs the whole data set"):
        vt.em(Xd, start, sums="ordered")
    with pytest.raises(ValueError, match="sums='ordered'"):
        vt.GaussianMixture(5, sums="ordered").fit(Xd)
    with pytest.raises(ValueError, match="2-dimensional"):
        vt.em(da.from_array(X[:, 0], chunks=4096), start)
    with pytest.raises(ValueError, match="row 0 of Mean has 3 components, but the data have dimension 2"):
        vt.em(da.from_array(X[:, :2], chunks=(4096, 2)), start)


def test_no_dask_import_without_a_dask_array():
    code = (
        "import sys, numpy as np, vqgauss_tools as vt\n"
        "X = np.random.default_rng(0).normal(size=(600, 2))\n"
        "start = vt.from_arrays([0.5, 0.5], [[-1, 0], [1, 0]], [[1, 1], [1, 1]])\n"
        "vt.em(X, start, sums='blocked'), vt.score_samples(start, X)\n"
        "assert not [m for m in sys.modules if m.startswith(('dask', 'distributed'))]\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, env=dict(os.environ))


# ------------------------------------------------------------- LocalCluster


def _cluster(workers, threads):
    cluster = distributed.LocalCluster(
        n_workers=workers, threads_per_worker=threads, processes=True, dashboard_address=":0", silence_logs=40
    )
    # After a worker is killed, the cluster's watcher of the scheduler's
    # worker events can be told to remove an address it no longer lists;
    # distributed then raises KeyError from the watcher, the cluster's close
    # fails, and its unclosed-cluster warning fails some later test.  Such a
    # removal has nothing left to remove: skip it.
    update = cluster._update_worker_status

    def tolerant_update(op, msg):
        if op == "remove" and msg not in cluster.scheduler_info.get("workers", {}):
            return
        update(op, msg)

    cluster._update_worker_status = tolerant_update
    return cluster


@pytest.mark.parametrize("workers,threads", [(1, 1), (1, 2), (2, 1), (2, 2)])
def test_local_cluster_gives_the_in_process_bits(workers, threads, start, in_process):
    with _cluster(workers, threads) as cluster, distributed.Client(cluster):
        # EM from a given start for every chunking; the estimators (start
        # from the subsample, then EM or k-means) on the ragged one.
        for chunks in CHUNKINGS.values():
            r = vt.em(da.from_array(X, chunks=(chunks, 3)), start, max_iter=12, stop="em_alg")
            assert_same(r.model, in_process["em"].model)
            assert r.history.tolist() == in_process["em"].history.tolist()
        _assert_same_fits(_fits(da.from_array(X, chunks=(CHUNKINGS["ragged"], 3)), start), in_process)


@pytest.fixture(scope="module")
def client():
    with _cluster(2, 1) as cluster, distributed.Client(cluster) as c:
        yield c


def test_worker_killed_mid_fit_gives_the_same_bits(client, start, in_process):
    pids = client.run(os.getpid)
    killed = []

    def kill_one(progress):
        # After the second iteration one worker dies with the chunks it
        # holds; Dask recomputes them elsewhere and the fit goes on.
        if progress.iteration == 2:
            os.kill(next(iter(pids.values())), signal.SIGKILL)
            killed.append(progress.iteration)

    r = vt.em(da.from_array(X, chunks=(4096, 3)), start, max_iter=12, stop="em_alg", callback=kill_one)
    assert killed == [2]
    assert_same(r.model, in_process["em"].model)
    assert r.history.tolist() == in_process["em"].history.tolist()
    client.wait_for_workers(2, timeout=60)


def test_bad_chunk_raises_the_in_process_error_with_the_global_index(client, start):
    bad = X.copy()
    bad[12345, 2] = np.nan
    with pytest.raises(ValueError) as in_process:
        vt.em(bad, start)
    assert "vector 12345 component 2" in str(in_process.value)
    with pytest.raises(ValueError) as on_cluster:
        vt.em(da.from_array(bad, chunks=(7777, 3)), start)
    assert str(on_cluster.value) == str(in_process.value)


def test_ctrl_c_cancels_the_fit(client, start):
    def slow(chunk):
        time.sleep(3)
        return chunk

    Xd = da.from_array(X, chunks=(4096, 3)).map_blocks(slow, dtype=X.dtype)
    timer = threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            vt.em(Xd, start, max_iter=3)
    finally:
        timer.cancel()

    # The fit's tasks are cancelled: nothing is left running or waiting.
    def busy(dask_scheduler):
        return sum(ts.state in ("processing", "waiting", "queued", "no-worker") for ts in dask_scheduler.tasks.values())

    deadline = time.monotonic() + 20
    while client.run_on_scheduler(busy) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert client.run_on_scheduler(busy) == 0


def _fit_one(data):
    """One model per class, as the guide's example trains them."""
    return vt.GaussianMixture(2, init="kmeans++", random_state=0).fit(data).model_


def test_many_models_with_client_map(client):
    rng = np.random.default_rng(4)
    classes = [rng.normal(c, 1.0, size=(300, 2)) for c in range(4)]
    futures = client.map(_fit_one, classes)
    models = client.gather(futures)
    for model, data in zip(models, classes):
        assert_same(model, _fit_one(data))
