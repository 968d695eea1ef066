"""Concurrent calls and interruption.  The native work of every method but
RandomInitPoint runs without the interpreter lock: other Python threads run
meanwhile, calls from two threads overlap and still give the results of a
serial run, a model changed by another thread during a call is read safely,
and Ctrl-C stops a long call with KeyboardInterrupt, after which the next
call works as ever.  The threads each call runs on, and that their number
changes no result, are tested in test_exact_parallel.py."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import vqgauss

FIELDS = ["Flag", "Cls", "indexCmp", "indexCls", "maxVar", "lnGaussPrb", "Mean", "Var", "lnVar"]


def snapshot(m):
    return repr({f: getattr(m, f) for f in FIELDS})


def blobs(seed, n=3000, d=8, k=6):
    rng = np.random.default_rng(seed)
    centres = rng.normal(0.0, 6.0, size=(k, d))
    return (centres[rng.integers(0, k, n)] + rng.normal(size=(n, d))).tolist()


@pytest.fixture(scope="module")
def sets():
    return [blobs(1), blobs(2), blobs(3, n=30000, k=40)]


def test_another_thread_runs_during_native_calls(sets):
    # A ticker thread records when it runs; the main thread makes native
    # calls back to back.  Had the calls kept the interpreter lock, the
    # ticker could only run between them.
    gm = vqgauss.TGaussianMixture()
    model = gm.EM_Alg(sets[0], 6)
    big = np.tile(np.asarray(sets[0]), (10, 1))
    ticks, stop = [], threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.002)

    th = threading.Thread(target=ticker)
    th.start()
    calls, scores = [], set()
    end = time.monotonic() + 0.6
    while time.monotonic() < end:
        t0 = time.monotonic()
        scores.add(gm.Likelihood(big, model))
        calls.append((t0, time.monotonic()))
    stop.set()
    th.join()
    inside = [t for t in ticks if any(a < t < b for a, b in calls)]
    assert len(inside) >= 20, (len(inside), len(ticks), len(calls))
    assert len(scores) == 1


def test_calls_from_two_threads_overlap_and_give_the_serial_results(sets):
    gm = vqgauss.TGaussianMixture()
    lbg = vqgauss.TLindeBuzoGray()
    small = sets[1][:600]
    serial_em = [snapshot(gm.EM_Alg(s, 6)) for s in sets[:2]]
    serial_lbg = snapshot(lbg.LindeBuzoGray_N(sets[2], 32))
    model = gm.EM_Alg(small, 3)
    serial_score = gm.Likelihood(small, model)

    # Thread A trains a mixture and grows a large codebook; thread B
    # meanwhile trains on another set with the same mixture object, and then
    # scores with it again and again until A is done.
    out, spans, scores = {}, {}, []
    go = threading.Barrier(2)

    def a():
        go.wait()
        t0 = time.monotonic()
        out["a"] = snapshot(gm.EM_Alg(sets[0], 6))
        out["lbg"] = snapshot(lbg.LindeBuzoGray_N(sets[2], 32))
        spans["a"] = (t0, time.monotonic())

    def b():
        go.wait()
        out["b"] = snapshot(gm.EM_Alg(sets[1], 6))
        while "a" not in spans:
            t0 = time.monotonic()
            s = gm.Likelihood(small, model)
            scores.append((t0, time.monotonic(), s))

    threads = [threading.Thread(target=a), threading.Thread(target=b)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [out["a"], out["b"]] == serial_em
    assert out["lbg"] == serial_lbg
    assert {s for _, _, s in scores} <= {serial_score}
    # whole native calls of B inside A's calls: the two really overlapped
    a0, a1 = spans["a"]
    assert sum(a0 < t0 and t1 < a1 for t0, t1, _ in scores) >= 3


# Runs in a child process: a call that would take minutes, interrupted by
# the parent with SIGINT; then the same small call as before it.
_CHILD = textwrap.dedent(r"""
    import sys, time
    import numpy as np
    import vqgauss

    method = sys.argv[1]
    rng = np.random.default_rng(5)
    small = rng.normal(size=(300, 3)).tolist()
    gm = vqgauss.TGaussianMixture()
    lbg = vqgauss.TLindeBuzoGray()

    def check():
        m = gm.EM_Alg(small, 2)
        return repr((m.Cls, m.Mean, m.Var, gm.Likelihood(small, m)))

    before = check()
    if method == "EM_Alg":
        # unclustered 100000 x 39 with 128 components: minutes of splitting
        X = rng.normal(size=(100000, 39))
        call = lambda: gm.EM_Alg(X, 128)
    else:
        # 200000 x 39 scored against 3000 components: minutes of densities
        X = rng.normal(size=(200000, 39))
        m = vqgauss.RModelStage()
        m.Cls = 3000
        m.lnGaussPrb = [-np.log(3000.0)] * 3000
        m.Mean = rng.normal(size=(3000, 39)).tolist()
        m.Var = [[1.0] * 39] * 3000
        m.lnVar = [[0.0] * 39] * 3000
        call = lambda: gm.Likelihood(X, m)
    print("ready", flush=True)
    try:
        call()
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    else:
        print("finished", flush=True)
    print("same" if check() == before else "changed", flush=True)
""")


@pytest.mark.parametrize("method", ["EM_Alg", "Likelihood"])
def test_ctrl_c_stops_a_long_call(method, tmp_path):
    script = tmp_path / "child.py"
    script.write_text(_CHILD)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, str(script), method], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline() == "ready\n", child.stderr.read()
        time.sleep(1.0)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    lines = out.split()
    assert lines[0] == "interrupted", (out, err)
    # The clock is the system's monotonic one, shared by both processes.
    # Interruption within 0.5 s is the aim; the bound here only tells an
    # interrupted call from one that ran to its end.
    latency = float(lines[1]) - sent
    assert latency < 5.0, latency
    assert lines[2] == "same", (out, err)


# Runs in a child process: one thread swaps a model's fields between a
# 64-component and a 2-component mixture (and its Cls between the two) as
# fast as it can (a plain build of the old bindings crashed within seconds),
# while the main thread passes that model to every entry point.  A call that
# read the record after releasing the interpreter lock wrote past its
# posterior buffer or read freed rows; now each one takes what it needs
# under the lock, and a model caught half-changed is refused.
_RACE = textwrap.dedent(r"""
    import sys, threading, time
    import numpy as np
    import vqgauss, vqgauss_tools as vt
    from vqgauss_tools import _native

    r = np.random.default_rng(0)
    X = r.normal(size=(20000, 4))
    small = X[:2000]
    big = vt.from_arrays(np.full(64, 1 / 64), r.normal(size=(64, 4)), np.ones((64, 4)))
    m = vt.from_arrays([.5, .5], r.normal(size=(2, 4)), np.ones((2, 4)))
    F = ("lnGaussPrb", "Mean", "Var", "lnVar")
    B = {f: getattr(big, f) for f in F}
    S = {f: getattr(m, f) for f in F}

    def flip():
        while True:
            for f in F: setattr(m, f, B[f])
            m.Cls = 64
            for f in F: setattr(m, f, B[f])  # a while at 64 components
            m.Cls = 2
            for f in F: setattr(m, f, S[f])

    gm, lbg = vqgauss.TGaussianMixture(), vqgauss.TLindeBuzoGray()
    calls = {
        "score_samples": lambda: vt.score_samples(m, X),
        "predict_proba": lambda: vt.predict_proba(m, X),
        "predict": lambda: vt.predict(m, X),
        "assign": lambda: vt.assign(m, X),
        "em": lambda: vt.em(small, m, max_iter=2),
        "stats": lambda: vt.stats(m, small, sample_weight=np.ones(len(small))),
        "Likelihood": lambda: gm.Likelihood(X, m),
        "K_MeanGeneral": lambda: lbg.K_MeanGeneral(small, m),
        # the sums of a piece of a data set held elsewhere (Dask)
        "mixture_sums": lambda: _native.mixture_sums(m, small, 0, 2000, True),
        "codebook_sums": lambda: _native.codebook_sums(m, small, 0, 2000),
        "kmeans_blocked": lambda: _native.kmeans_blocked(m, 2000, 4, small, None),
    }
    threading.Thread(target=flip, daemon=True).start()
    done = {k: [0, 0] for k in calls}
    for name, call in calls.items():
        end = time.monotonic() + float(sys.argv[1])
        while time.monotonic() < end:
            try:
                call()
                done[name][0] += 1
            except ValueError:
                done[name][1] += 1
    print(done, flush=True)
""")


def test_a_model_changed_by_another_thread_during_calls(tmp_path):
    script = tmp_path / "race.py"
    script.write_text(_RACE)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, str(script), "1"], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, (out.returncode, out.stderr[-2000:])
    done = eval(out.stdout)
    # every entry point ran, with results or refusals of half-changed models
    assert all(ok > 0 for ok, _ in done.values()), done
