#!/usr/bin/env python3
"""vqgauss beside scikit-learn on two data shapes, with one thread and with all.

One table for both shapes, "speech" (N = 100,000 vectors, D = 39, K = 64,
drawn from a 64-component diagonal mixture) and "small" (N = 20,000, D = 13,
K = 16, from a 16-component mixture).  Each operation runs in a fresh
subprocess of this script: once to time it (vqgauss with 1 thread, vqgauss
with all threads and the peer on 1 thread, taken in turns so that a slow
spell of the machine hits all three) and once more per side to measure the
peak memory above the caller's data.

    .venv/bin/python benchmarks/bench.py                 # about 5-8 minutes
    .venv/bin/python benchmarks/bench.py --quick         # smaller N, about 1 minute
    .venv/bin/python benchmarks/bench.py --scaling       # also EM_Alg per doubling of N and K
    .venv/bin/python benchmarks/bench.py --scaling-only
    .venv/bin/python benchmarks/bench.py --shape speech --op em --op likelihood

ratio = vqgauss time / peer time: below 1 means vqgauss is faster.
benchmarks/README.md says what every row compares.
"""

import argparse
import ctypes
import gc
import glob
import json
import math
import os
import platform
import re
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))

SHAPES = {
    "speech": dict(N=100_000, D=39, K=64),
    "small": dict(N=20_000, D=13, K=16),
}
QUICK_N = {"speech": 20_000, "small": 5_000}

# (key, what vqgauss runs, what the peer runs)
OPS = [
    ("conv_f64", "convert float64 C array", "NumPy copy"),
    ("conv_f64F", "convert float64 F array", "ascontiguousarray"),
    ("conv_f32", "convert float32 array", "astype(float64)"),
    ("conv_list", "convert list of lists", "np.array(list)"),
    ("kmeans_pass", "one k-means pass", "one Lloyd iteration"),
    ("kmeans", "K_MeanGeneral", "KMeans same start"),
    ("lbg", "LindeBuzoGray_N", "KMeans fit"),
    ("em", "EM_Alg", "GaussianMixture fit"),
    ("em_iter", "one EM iteration", "one sklearn EM iter"),
    ("likelihood", "Likelihood", "score_samples"),
]
OP_KEYS = [k for k, _, _ in OPS]
# Operations whose inputs come from an earlier one (the codebook of lbg, the
# model of em) run after it; artefacts are shared through the shape's
# temporary directory, and computed on the spot when missing.

SK_LLOYD_EXTRA = 5  # sklearn iterations whose marginal cost gives one Lloyd iteration


# --------------------------------------------------------------------------
# Data


def mixture_data(N, D, comps, seed=0):
    """N vectors from a diagonal mixture of `comps` components in D dimensions.

    The means spread 3.75 * sqrt(39 / D) per dimension against deviations in
    [0.5, 1.5], so that, as in 39-dimensional speech features, most
    log-posteriors of the other components are far below the double range:
    on the speech shape about 45 % of them underflow exp() and 6-7 % give
    subnormal posteriors.  The mixture depends on (seed, D, comps) only, the
    draws also on N, so every N samples the same mixture.
    """
    rng = np.random.default_rng([seed, D, comps])
    means = rng.normal(0.0, 3.75 * math.sqrt(39.0 / D), (comps, D))
    devs = rng.uniform(0.5, 1.5, (comps, D))
    weights = rng.dirichlet(np.full(comps, 4.0))
    draw = np.random.default_rng([seed, D, comps, N])
    label = draw.choice(comps, N, p=weights)
    return np.ascontiguousarray(means[label] + devs[label] * draw.standard_normal((N, D)))


# --------------------------------------------------------------------------
# Process memory (Linux): the peak resident size can be reset, so the peak of
# one call is VmHWM after it less VmRSS before it.  This sees native
# allocations too, which tracemalloc does not.


def _status(field):
    with open("/proc/self/status") as f:
        m = re.search(rf"^{field}:\s+(\d+) kB", f.read(), re.M)
    return int(m.group(1)) * 1024


def cpu_seconds():
    """(CPU seconds the whole machine has been busy, CPU seconds of this
    process): their growth over a measurement, less ours, is other work."""
    with open("/proc/stat") as f:
        ticks = [int(v) for v in f.readline().split()[1:]]
    busy = sum(ticks) - ticks[3] - ticks[4]  # less idle and iowait
    own = os.times()
    return busy / os.sysconf("SC_CLK_TCK"), own.user + own.system


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


# --------------------------------------------------------------------------
# vqgauss hooks: thread count and distance counters


def tools():
    """The companion package built with the vqgauss under test, else None.

    A companion found elsewhere on the path (an installed wheel beside a
    build directory) links another copy of the core: its em(), counters and
    thread setting would measure other code."""
    import vqgauss

    try:
        import vqgauss_tools
    except ImportError:
        return None
    home = os.path.dirname(os.path.dirname(os.path.abspath(vqgauss_tools.__file__)))
    return vqgauss_tools if home == os.path.dirname(os.path.abspath(vqgauss.__file__)) else None


def set_threads(n):
    """n threads for the following vqgauss calls (VQGAUSS_NUM_THREADS is read
    at every call; the companion's set_num_threads, where it exists, too)."""
    os.environ["VQGAUSS_NUM_THREADS"] = str(n)
    t = tools()
    if t is not None and hasattr(t, "set_num_threads"):
        t.set_num_threads(n)


def counters_api():
    """(read, reset) for the native distance counters, or None.

    The companion module exposes them; before it does, the core library's own
    functions are called through ctypes (they are plain exported symbols)."""
    t = tools()
    nat = getattr(t, "_native", None) if t else None
    read, reset = getattr(nat, "_distance_counts", None), getattr(nat, "_reset_distance_counts", None)
    if read and reset:
        return (lambda: tuple(read())[:2]), reset
    import vqgauss

    for path in glob.glob(os.path.join(os.path.dirname(vqgauss.__file__), "libvqgauss_core*.so*")):
        try:
            lib = ctypes.CDLL(path)
            get = lib._ZN5vqpar14DistanceCountsEPxS0_
            clear = lib._ZN5vqpar19ResetDistanceCountsEv
        except (OSError, AttributeError):
            continue
        get.restype = clear.restype = None

        def read_counts(get=get):
            scored, skipped = ctypes.c_longlong(), ctypes.c_longlong()
            get(ctypes.byref(scored), ctypes.byref(skipped))
            return scored.value, skipped.value

        return read_counts, clear
    return None


# --------------------------------------------------------------------------
# Models: vqgauss records <-> arrays, sklearn views of them


MODEL_FIELDS = ("lnGaussPrb", "Mean", "Var", "lnVar")


def save_model(path, m):
    np.savez(path, Flag=m.Flag, Cls=m.Cls, indexCmp=m.indexCmp, indexCls=m.indexCls, maxVar=m.maxVar,
             **{f: np.asarray(getattr(m, f), dtype=np.float64) for f in MODEL_FIELDS})


def load_model(path):
    import vqgauss

    z = np.load(path)
    m = vqgauss.RModelStage()
    m.Flag, m.Cls = bool(z["Flag"]), int(z["Cls"])
    m.indexCmp, m.indexCls, m.maxVar = int(z["indexCmp"]), int(z["indexCls"]), float(z["maxVar"])
    for f in MODEL_FIELDS:
        setattr(m, f, z[f].tolist())
    return m


def model_from_centres(C):
    import vqgauss

    m = vqgauss.RModelStage()
    m.Cls = len(C)
    m.Mean = np.asarray(C).tolist()
    return m


def to_sklearn(model, drop_collapsed=False):
    """A fitted sklearn GaussianMixture holding a vqgauss mixture (weights
    exp(lnGaussPrb) renormalised, variances Var^2)."""
    from sklearn.mixture import GaussianMixture

    w = np.exp(np.asarray(model.lnGaussPrb, dtype=float))
    m, s = np.asarray(model.Mean, dtype=float), np.asarray(model.Var, dtype=float)
    if drop_collapsed:  # EM_Alg drops these before its first E-step
        keep = (s > 1e-7).all(axis=1)
        w, m, s = w[keep], m[keep], s[keep]
    g = GaussianMixture(n_components=len(m), covariance_type="diag")
    g.weights_ = w / w.sum()
    g.means_ = m
    g.covariances_ = s**2
    g.precisions_ = 1.0 / s**2
    g.precisions_cholesky_ = 1.0 / s
    g.converged_, g.n_iter_, g.lower_bound_ = True, 0, -np.inf
    g.n_features_in_ = m.shape[1]
    return g


def mean_sq_distance(X, C):
    """Mean squared distance of the vectors to their nearest centre (quality
    only: the expanded form, not vqgauss's exact one)."""
    C = np.asarray(C, dtype=float)
    c2 = (C * C).sum(1)
    total = 0.0
    for i in range(0, len(X), 20000):
        x = X[i:i + 20000]
        d = (x * x).sum(1)[:, None] - 2.0 * x @ C.T + c2[None, :]
        total += np.maximum(d.min(1), 0.0).sum()
    return total / len(X)


# --------------------------------------------------------------------------
# The worker: one operation of one shape in this process


class Context:
    def __init__(self, job):
        self.job = job
        self.N, self.D, self.K = job["N"], job["D"], job["K"]
        self.X = mixture_data(self.N, self.D, self.K)
        self.tmp = job["tmp"]
        import vqgauss

        self.gm, self.lbg = vqgauss.TGaussianMixture(), vqgauss.TLindeBuzoGray()
        refused = vqgauss.RModelStage()
        refused.Cls = -1
        self._refused = refused
        # The refusal must come after the data set is converted and checked:
        # a bad value in the last vector is reported instead of the model.
        bad = self.X[:50].copy()
        bad[-1, -1] = np.nan
        try:
            self.gm.Likelihood(bad, refused)
        except ValueError as e:
            assert "Cls" not in str(e), "the model is checked before the data set is converted"

    def convert(self, data):
        """The data-set conversion alone: Likelihood with a model that is
        refused (Cls = -1) once its arguments, the data set first, are converted
        and checked."""
        try:
            self.gm.Likelihood(data, self._refused)
        except ValueError as e:
            if "Cls" in str(e):
                return None
            raise
        raise RuntimeError("a model with Cls = -1 was accepted")

    def artefact(self, name):
        """The shape's codebook (LindeBuzoGray_N), EM model (EM_Alg) or k-means
        fixed point, from the temporary directory or computed now."""
        path = os.path.join(self.tmp, name + ".npz")
        if os.path.exists(path):
            return load_model(path)
        set_threads(os.cpu_count() or 1)
        if name == "codebook":
            m = self.lbg.LindeBuzoGray_N(self.X, self.K)
        elif name == "model":
            m = self.gm.EM_Alg(self.X, self.K)
        elif name == "fixed":
            m = self.fixed_point(self.artefact("codebook"))
        save_model(path, m)
        return m

    def keep(self, name, model):
        """Stores a model computed by a timed operation as the shape's artefact."""
        path = os.path.join(self.tmp, name + ".npz")
        if not os.path.exists(path):
            save_model(path, model)

    def fixed_point(self, m):
        """Centres that k-means maps onto themselves bit for bit, so that a
        K_MeanGeneral call from them stops after exactly one pass."""
        for _ in range(50):
            r = self.lbg.K_MeanGeneral(self.X, m)
            if r.Cls == m.Cls and r.Mean == m.Mean:
                return r
            m = r
        raise RuntimeError("k-means found no fixed point in 50 calls")


def op_functions(op, ctx):
    """{'vq': f, 'sk': g} and optional 'vq_sub', 'sk_sub', 'sk_div': the time
    of a side is (best(f) - best(sub)) / div.  'after' (optional) takes the
    first results and returns notes and extra values."""
    X, K, gm, lbg = ctx.X, ctx.K, ctx.gm, ctx.lbg
    if op.startswith("conv_"):
        data, peer = {
            "conv_f64": lambda: (X, X.copy),
            "conv_f64F": lambda: (lambda F: (F, lambda: np.ascontiguousarray(F)))(np.asfortranarray(X)),
            "conv_f32": lambda: (lambda S: (S, lambda: S.astype(np.float64)))(X.astype(np.float32)),
            "conv_list": lambda: (lambda L: (L, lambda: np.array(L, dtype=np.float64)))(X.tolist()),
        }[op]()
        return dict(vq=lambda: ctx.convert(data), sk=peer)

    from sklearn.cluster import KMeans, kmeans_plusplus
    from sklearn.mixture import GaussianMixture

    if op == "kmeans_pass":
        fixed = ctx.artefact("fixed")
        C0, _ = kmeans_plusplus(X, K, random_state=0)

        def sk(iters):
            return lambda: KMeans(K, init=C0, n_init=1, algorithm="lloyd", tol=0, max_iter=iters).fit(X)

        def after(r):
            one = r["vq"].Cls == fixed.Cls and r["vq"].Mean == fixed.Mean
            full = r["sk"].n_iter_ == 1 + SK_LLOYD_EXTRA
            return dict(notes=("vq: 1 pass" if one else "vq: NOT one pass")
                        + ("" if full else f"; sk converged after {r['sk'].n_iter_} iterations"))

        return dict(vq=lambda: lbg.K_MeanGeneral(X, fixed), vq_sub=lambda: ctx.convert(X),
                    sk=sk(1 + SK_LLOYD_EXTRA), sk_sub=sk(1), sk_div=SK_LLOYD_EXTRA, after=after)

    if op == "kmeans":
        # The first k-means++ start (of 10 seeds) from which vqgauss keeps all
        # K clusters (it drops those under a tenth of the average membership,
        # sklearn never does), so that both sides make the same Lloyd passes.
        for seed in range(10):
            C0, _ = kmeans_plusplus(X, K, random_state=seed)
            start = model_from_centres(C0)
            if lbg.K_MeanGeneral(X, start).Cls == K:
                break

        def after(r):
            vq, sk = r["vq"], r["sk"]
            vqC = np.asarray(vq.Mean)
            same = vqC.shape == sk.cluster_centers_.shape and np.allclose(
                vqC, sk.cluster_centers_, rtol=0, atol=1e-6 * (1 + np.abs(X).max()))
            cnt = r.get("counts")
            passes = f"{sum(cnt) / (ctx.N * K):.0f}" if cnt and sum(cnt) and vq.Cls == K else "?"
            return dict(notes=f"passes {passes}/{sk.n_iter_}, K out {vq.Cls}, "
                              f"{'same centres' if same else 'centres differ'}")

        return dict(vq=lambda: lbg.K_MeanGeneral(X, start),
                    sk=lambda: KMeans(K, init=C0, n_init=1, algorithm="lloyd", tol=0, max_iter=300).fit(X),
                    after=after)

    if op == "lbg":
        def after(r):
            vq, sk = r["vq"], r["sk"]
            ctx.keep("codebook", vq)
            return dict(notes=f"K out {vq.Cls}; mean sq dist vq {mean_sq_distance(X, vq.Mean):.4g}"
                              f" sk {sk.inertia_ / len(X):.4g} ({sk.n_iter_} it)")

        return dict(vq=lambda: lbg.LindeBuzoGray_N(X, K),
                    sk=lambda: KMeans(K, n_init=1, algorithm="lloyd", random_state=0).fit(X), after=after)

    if op == "em":
        def after(r):
            vq, sk = r["vq"], r["sk"]
            ctx.keep("model", vq)
            # EM_Alg's iterations: the companion's em() from the same codebook
            # with EM_Alg's stop rule gives its model bit for bit.
            t, iters = tools(), "?"
            if t is not None and hasattr(t, "em"):
                r = t.em(X, ctx.artefact("codebook"), max_iter=200, stop="em_alg")
                same = r.model.Mean == vq.Mean and r.model.Var == vq.Var
                iters = f"{r.n_iter}" if same else f"{r.n_iter} (em() differs from EM_Alg!)"
            return dict(notes=f"LL/vec vq {to_sklearn(vq).score(X):.4f} sk {sk.score(X):.4f};"
                              f" K out {vq.Cls}; iterations vq {iters} sk {sk.n_iter_}")

        return dict(vq=lambda: gm.EM_Alg(X, K),
                    sk=lambda: GaussianMixture(K, covariance_type="diag", random_state=0).fit(X), after=after)

    if op == "em_iter":
        start = ctx.artefact("codebook")
        g = to_sklearn(start, drop_collapsed=True)
        init = (g.weights_, g.means_, g.covariances_, g.precisions_, g.precisions_cholesky_)

        def sk():
            g.weights_, g.means_, g.covariances_, g.precisions_, g.precisions_cholesky_ = init
            _, log_resp = g._e_step(X)
            g._m_step(X, log_resp)

        f = dict(sk=sk)
        t = tools()
        if t is not None and hasattr(t, "em"):
            f.update(vq=lambda: t.em(X, start, max_iter=1, stop="em_alg"), vq_sub=lambda: ctx.convert(X))
        return f

    if op == "likelihood":
        model = ctx.artefact("model")
        g = to_sklearn(model)
        return dict(vq=lambda: gm.Likelihood(X, model), sk=lambda: g.score_samples(X))

    raise ValueError(op)


def timed_rounds(fns, reps, slow_reps, min_time):
    """Seconds per call of every function, taken in turns.

    Every function first runs once (its result is kept).  A fast one is then
    repeated within each sample until the sample lasts min_time; when the
    slowest first call takes a second or more, `slow_reps` samples are taken
    in all and the first calls of the slow functions count as samples."""
    first, results = {}, {}
    for k, f in fns.items():
        t0 = time.perf_counter()
        results[k] = f()
        first[k] = time.perf_counter() - t0
    slow = max(first.values()) >= 1.0
    loops = {k: max(1, math.ceil(min_time / max(t, 1e-9))) for k, t in first.items()}
    samples = {k: [first[k]] if slow and first[k] >= 0.5 else [] for k in fns}
    rounds = max(slow_reps - 1, 1) if slow else reps
    for _ in range(rounds):
        for k, f in fns.items():
            t0 = time.perf_counter()
            for _ in range(loops[k]):
                f()
            samples[k].append((time.perf_counter() - t0) / loops[k])
    return samples, results


def run_worker(job):
    # The pools are limited only once their libraries are loaded: sklearn's
    # OpenMP runtime comes with its clustering and mixture modules.
    import sklearn.cluster  # noqa: F401
    import sklearn.mixture  # noqa: F401
    from threadpoolctl import threadpool_info, threadpool_limits

    warnings.filterwarnings("ignore")
    out = {}
    # scikit-learn and NumPy on one thread throughout (BLAS and OpenMP).
    with threadpool_limits(limits=1):
        pools = threadpool_info()
        assert pools and all(p["num_threads"] == 1 for p in pools), pools
        ctx = Context(job)
        f = op_functions(job["op"], ctx)
        every = job["threads"]
        if job["mode"] == "mem":
            fn = f.get(job["side"])
            if fn is not None:
                set_threads(every)
                gc.collect()
                reset_peak()
                base = _status("VmRSS")
                result = fn()
                out["peak"] = _status("VmHWM") - base
                del result
        else:
            fns = {}
            for side in ("vq", "vq_sub"):
                if side in f:
                    for n, tag in ((1, "1"), (every, "N")):
                        fns[side + tag] = (lambda fn, n: lambda: (set_threads(n), fn())[1])(f[side], n)
            for side in ("sk", "sk_sub"):
                if side in f:
                    fns[side] = f[side]
            counters = counters_api()
            if counters and "vq1" in fns:
                # Distances counted over the first call of vqgauss (the thread
                # count does not change them).
                read, reset = counters
                first = fns["vq1"]

                def counted():
                    reset()
                    r = first()
                    out["counts"] = list(read())
                    fns["vq1"] = first
                    return r

                fns["vq1"] = counted
            busy0, own0, t0 = *cpu_seconds(), time.perf_counter()
            samples, results = timed_rounds(fns, job["reps"], job["slow_reps"], job["min_time"])
            busy1, own1 = cpu_seconds()
            out["other_load"] = max(0.0, (busy1 - busy0) - (own1 - own0)) / (time.perf_counter() - t0)
            out["samples"] = samples
            out["sk_div"] = f.get("sk_div", 1)
            if "after" in f:
                res = {"vq": results.get("vq1"), "sk": results.get("sk"), "counts": out.get("counts")}
                out.update(f["after"](res))
    with open(job["out"], "w") as fh:
        json.dump(out, fh)


def run_scaling_worker(job):
    """EM_Alg on speech data of N vectors with K components, 1 and all threads."""
    import vqgauss

    X = mixture_data(job["N"], 39, 64)
    gm = vqgauss.TGaussianMixture()
    out = {}
    for n, tag in ((1, "1"), (job["threads"], "N")):
        if tag == "1" and not job["one_thread"]:
            continue
        set_threads(n)
        best = math.inf
        for _ in range(job["reps"]):
            t0 = time.perf_counter()
            m = gm.EM_Alg(X, job["K"])
            best = min(best, time.perf_counter() - t0)
        out[tag], out["Kout"] = best, m.Cls
    # Where the time goes, with all threads: the codebook, then EM from it
    # with EM_Alg's stop rule (together EM_Alg's work), for the iteration count.
    t = tools()
    if t is not None and hasattr(t, "em"):
        t0 = time.perf_counter()
        codebook = vqgauss.TLindeBuzoGray().LindeBuzoGray_N(X, job["K"])
        t1 = time.perf_counter()
        r = t.em(X, codebook, max_iter=200, stop="em_alg")
        out.update(lbg=t1 - t0, em=time.perf_counter() - t1, iters=r.n_iter)
    with open(job["out"], "w") as fh:
        json.dump(out, fh)


# --------------------------------------------------------------------------
# The parent: runs the workers and prints the tables


def spawn(job, env_extra=None):
    """Runs this script as a worker on job; its result dict, or {'error': text}."""
    fd, out = tempfile.mkstemp(suffix=".json", dir=job.get("tmp") or None)
    os.close(fd)
    job = dict(job, out=out)
    env = dict(os.environ)
    env.pop("VQGAUSS_NUM_THREADS", None)
    # OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE, where the machine sets them for old
    # OpenBLAS builds, slow a current NumPy: the peer runs without them.
    if "OPENBLAS_CORETYPE" in env and "OPENBLAS_L2_SIZE" in env:
        del env["OPENBLAS_CORETYPE"], env["OPENBLAS_L2_SIZE"]
    env.update(env_extra or {})
    p = subprocess.run([sys.executable, os.path.abspath(__file__), "--worker", json.dumps(job)],
                       env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        with open(out) as fh:
            return json.load(fh) if p.returncode == 0 else {"error": p.stderr.strip().splitlines()[-1]}
    except (OSError, ValueError, IndexError):
        return {"error": f"worker exit {p.returncode}"}
    finally:
        os.unlink(out)


# Memory workers take every large block from the system and give it back on
# free (no dynamic threshold), so that blocks freed during the setup cannot
# hide a call's allocations.
MEM_ENV = {"MALLOC_MMAP_THRESHOLD_": "131072"}


def fmt_t(sec):
    if sec is None or not math.isfinite(sec):
        return "-"
    if sec < 1e-3:
        return f"{sec * 1e6:.0f}us"
    if sec < 1:
        return f"{sec * 1e3:.1f}ms"
    return f"{sec:.2f}s"


def fmt_r(x):
    return "-" if x is None or not math.isfinite(x) else f"{x:.2f}"


def fmt_mem(b):
    if b is None:
        return "-"
    mib = b / 2**20
    return f"+{mib:.1f}M" if mib < 10 else f"+{mib:.0f}M"


def fmt_count(n):
    for unit, div in (("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if n >= div:
            return f"{n / div:.1f}{unit}"
    return str(round(n))


def side_time(res, side):
    """Best time of a side, less its subtracted part, divided by its divisor."""
    s = res.get("samples", {})
    if side not in s:
        return None
    t = min(s[side])
    sub = side.replace("vq", "vq_sub") if side.startswith("vq") else "sk_sub"
    if sub in s:
        t -= min(s[sub])
    return t / (res.get("sk_div", 1) if side == "sk" else 1)


def table(title, header, rows, notes=()):
    cols = list(zip(*([header] + rows)))
    width = [max(len(str(c)) for c in col) for col in cols]
    print(f"\n{title}")
    print("  ".join(str(h).ljust(w) if i < 2 or i == len(header) - 1 else str(h).rjust(w)
                    for i, (h, w) in enumerate(zip(header, width))).rstrip())
    print("  ".join("-" * w for w in width))
    for r in rows:
        print("  ".join(str(c).ljust(w) if i < 2 or i == len(r) - 1 else str(c).rjust(w)
                        for i, (c, w) in enumerate(zip(r, width))).rstrip())
    for n in notes:
        print(f"  {n}")
    sys.stdout.flush()


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "?"


def header_lines(args, threads):
    import sklearn
    import threadpoolctl
    import vqgauss

    try:
        commit = subprocess.run(["git", "-C", HERE, "log", "-1", "--format=%h %s"], capture_output=True,
                                text=True).stdout.strip()
    except OSError:
        commit = "?"
    cpu = "?"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = re.search(r"^model name\s*:\s*(.*)$", f.read(), re.M).group(1)
    except (OSError, AttributeError):
        pass
    blas = ", ".join(f"{i.get('internal_api')} {i.get('architecture', '')}".strip()
                     for i in threadpoolctl.threadpool_info() if i.get("user_api") == "blas")
    built = time.strftime("%Y-%m-%d %H:%M", time.localtime(os.path.getmtime(vqgauss.__file__)))
    t = tools()
    return [
        f"vqgauss {vqgauss.__file__} (built {built}){'; ' + args.label if args.label else ''}",
        f"checkout: {commit}",
        f"companion vqgauss_tools: {'yes' if t else 'no'}; distance counters: "
        f"{'yes' if counters_api() else 'no'}",
        f"{cpu}, {threads} threads; Python {platform.python_version()}, numpy {np.__version__}, "
        f"scikit-learn {sklearn.__version__}, BLAS {blas or '?'}",
        f"load average at the start: {load_average()} (other work on the machine slows all sides, and"
        f" the all-threads side most)",
    ]


def main_table(args, threads, raw):
    rows = []
    for shape in args.shape:
        cfg = dict(SHAPES[shape])
        if args.quick:
            cfg["N"] = QUICK_N[shape]
        with tempfile.TemporaryDirectory(prefix=f"vqbench-{shape}-") as tmp:
            results = {}
            for op in [k for k in OP_KEYS if k in args.op]:
                t0 = time.perf_counter()
                job = dict(cfg, op=op, tmp=tmp, threads=threads, mode="time", reps=args.reps,
                            slow_reps=args.slow_reps, min_time=args.min_time)
                res = spawn(job)
                if not args.no_memory:
                    for side in ("vq", "sk"):
                        m = spawn(dict(job, mode="mem", side=side), MEM_ENV)
                        res[f"peak_{side}"] = m.get("peak")
                results[op] = res
                print(f"[{shape} {op}: {time.perf_counter() - t0:.0f}s{' ' + res['error'] if 'error' in res else ''}]",
                      file=sys.stderr, flush=True)
            raw[shape] = results
            rows += shape_rows(shape, cfg, results)
    return rows


def shape_rows(shape, cfg, results):
    rows = []
    label = {k: (v, p) for k, v, p in OPS}
    for op, res in results.items():
        vq1, vqN, sk = side_time(res, "vq1"), side_time(res, "vqN"), side_time(res, "sk")
        notes = res.get("notes", "")
        if op == "em_iter" and vq1 is None and "error" not in res:
            notes = "vq: needs vqgauss_tools.em"
        if "error" in res:
            notes = "error: " + res["error"][:100]
        cnt = res.get("counts")
        skipped = "-" if not cnt or not sum(cnt) else f"{100 * cnt[1] / sum(cnt):.1f}% of {fmt_count(sum(cnt))}"
        what, peer = label[op]
        rows.append([
            f"{shape} {cfg['N']}x{cfg['D']} K={cfg['K']}", what, fmt_t(vq1), fmt_t(vqN), peer, fmt_t(sk),
            fmt_r(vq1 / sk if vq1 and sk else None), fmt_r(vqN / sk if vqN and sk else None),
            fmt_r(vq1 / vqN if vq1 and vqN else None), skipped,
            fmt_mem(res.get("peak_vq")), fmt_mem(res.get("peak_sk")),
            "-" if res.get("other_load") is None else f"{res['other_load']:.1f}", notes,
        ])
    return rows


def scaling_table(args, threads, raw):
    """EM_Alg per doubling of N (K = 64) and of K (N = N0) on the speech mixture."""
    N0 = 25_000 if args.quick else 100_000
    series = [("N", [(N0 // 2, 64), (N0, 64), (N0 * 2, 64)]), ("K", [(N0, 32), (N0, 64), (N0, 128)])]
    out = {}
    for _, cases in series:
        for N, K in cases:
            if (N, K) in out:
                continue
            t0 = time.perf_counter()
            with tempfile.TemporaryDirectory(prefix="vqbench-scaling-") as tmp:
                out[(N, K)] = spawn(dict(N=N, K=K, tmp=tmp, threads=threads, reps=args.scaling_reps,
                                         one_thread=not args.scaling_all_only, scaling=True))
            print(f"[scaling N={N} K={K}: {time.perf_counter() - t0:.0f}s]", file=sys.stderr, flush=True)
    raw["scaling"] = {f"{n}x{k}": v for (n, k), v in out.items()}

    rows = []
    for what, cases in series:
        prev = None
        for N, K in cases:
            r = out[(N, K)]

            def per_iter(r):
                return r["em"] / r["iters"] if r.get("iters") else None

            def step(get):
                a, b = (get(out[prev]) if prev else None), get(r)
                return fmt_r(b / a) if a and b else ""

            rows.append([f"{what} doubles", f"{N}", f"{K}", fmt_t(r.get("1")), fmt_t(r.get("N")),
                         step(lambda r: r.get("1")), step(lambda r: r.get("N")), fmt_t(r.get("lbg")),
                         step(lambda r: r.get("lbg")), r.get("iters", "-"), fmt_t(per_iter(r)), step(per_iter),
                         r.get("Kout", r.get("error", "-")[:80])])
            prev = (N, K)
    table(f"EM_Alg scaling on the speech mixture (D=39; best of {args.scaling_reps}; x = time over the row above)",
          ["series", "N", "K", "EM_Alg 1T", f"EM_Alg {threads}T", "x 1T", f"x {threads}T", f"LBG_N {threads}T", "x",
           "EM iters", f"per iter {threads}T", "x", "K out"], rows,
          [f"LBG_N, EM iters, per iter: one more run with {threads} threads split into LindeBuzoGray_N and"
           " vqgauss_tools.em(codebook, stop='em_alg'), which together do EM_Alg's work ('-' without the companion)"])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="N of 20,000 and 5,000, fewer samples (~1 minute)")
    ap.add_argument("--shape", action="append", choices=list(SHAPES), help="only this shape (repeatable)")
    ap.add_argument("--op", action="append", choices=OP_KEYS, help="only this operation (repeatable)")
    ap.add_argument("--reps", type=int, default=None, help="samples of a fast operation (default 7, quick 3)")
    ap.add_argument("--slow-reps", type=int, default=None,
                    help="samples of an operation taking a second or more (default 3, quick 2)")
    ap.add_argument("--min-time", type=float, default=0.05, help="seconds a sample of a fast call lasts")
    ap.add_argument("--no-memory", action="store_true", help="skip the peak memory subprocesses")
    ap.add_argument("--scaling", action="store_true", help="also the EM_Alg scaling table")
    ap.add_argument("--scaling-only", action="store_true", help="only the EM_Alg scaling table")
    ap.add_argument("--scaling-reps", type=int, default=None, help="samples per scaling case (default 1)")
    ap.add_argument("--scaling-all-only", action="store_true", help="scaling with all threads only")
    ap.add_argument("--label", default="", help="text added to the header (e.g. what was built)")
    ap.add_argument("--json", help="also write the raw samples here")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        job = json.loads(args.worker)
        return run_scaling_worker(job) if job.get("scaling") else run_worker(job)

    args.shape = args.shape or list(SHAPES)
    args.op = args.op or OP_KEYS
    args.reps = args.reps or (3 if args.quick else 7)
    args.slow_reps = args.slow_reps or (2 if args.quick else 3)
    args.scaling_reps = args.scaling_reps or 1
    threads = len(os.sched_getaffinity(0))
    t_start = time.perf_counter()
    raw = {}
    for line in header_lines(args, threads):
        print(line)
    if not args.scaling_only:
        rows = main_table(args, threads, raw)
        table(
            f"vqgauss ({'1 thread' if threads == 1 else f'1 and {threads} threads'}) beside its peer on 1 thread;"
            f" best of {args.reps} samples ({args.slow_reps} for calls of a second or more)",
            ["shape", "operation", "vq 1T", f"vq {threads}T", "peer", "peer 1T", "ratio 1T", f"ratio {threads}T",
             f"1T/{threads}T", "distances skipped", "peak vq", "peak peer", "other", "notes"],
            rows,
            ["ratio = vqgauss time / peer time (below 1: vqgauss faster); 1T/NT: vqgauss's speed-up from threads",
             "peak: resident memory above the caller's data during one call (vqgauss with all threads)",
             "other: cores busy with other processes during the timing, on average (above ~0.3 the"
             f" {threads}-thread times and 1T/{threads}T are unreliable)",
             "conversions: Likelihood given the data and a model refused after the conversion (Cls = -1)",
             "one pass: K_MeanGeneral from a k-means fixed point less the conversion; peer: KMeans'"
             f" marginal iteration (max_iter {1 + SK_LLOYD_EXTRA} less max_iter 1) / {SK_LLOYD_EXTRA}",
             "one EM iteration: vqgauss_tools.em(max_iter=1) less the conversion, from EM_Alg's codebook;"
             " peer: GaussianMixture._e_step + _m_step from the same start",
             "LL/vec: average log-likelihood per vector (both scored by sklearn); mean sq dist: per vector"],
        )
    if args.scaling or args.scaling_only:
        scaling_table(args, threads, raw)
    print(f"\ntotal {time.perf_counter() - t_start:.0f}s; load average at the end: {load_average()}")
    if args.json:
        with open(args.json, "w") as fh:
            json.dump(raw, fh, indent=1)


if __name__ == "__main__":
    main()
