#!/usr/bin/env python3
"""Codebooks and mixtures on real speech: vqgauss beside scikit-learn and faiss.

Three tables, every figure a ratio measured side by side in this one run:

fits     LindeBuzoGray_N beside KMeans(K, n_init=1).fit (faiss's Kmeans as a
         reference) and EM_Alg beside GaussianMixture(K, covariance_type="diag")
         .fit, on the real speech frames (speech.py) and the synthetic speech
         shape (100,000 x 39 from a 64-component mixture), K = 64, 128, 256,
         each side on one thread and on two.
scaling  LindeBuzoGray_N and KMeans per doubling of N (every 4th, every 2nd,
         every real frame) at K = 64, and per doubling of K (from the fits), on
         one thread.
scoring  the cost of one call of vqgauss_tools.score_samples and predict_proba
         on 1, 20 and 300 vectors, models of 64, 256 and 1024 components,
         beside scikit-learn's on the same model.

    .venv/bin/python benchmarks/fits.py            # 15-30 minutes, most of it scikit-learn's K = 256 mixtures
    .venv/bin/python benchmarks/fits.py --quick    # a quarter of the vectors, K = 64: 2-4 minutes
    .venv/bin/python benchmarks/fits.py --data real --k 64 --table fits

`bash scripts/bench` installs what this needs and runs it; benchmarks/README.md
says what each column means.
"""

import argparse
import json
import math
import os
import sys
import time
import warnings

# OpenMP threads that spin while they wait (libgomp's default) lose most of
# their time on a machine whose cores other work also wants: scikit-learn's
# and faiss's two-thread runs measured 5-10x slower than one thread here.
# vqgauss's workers sleep on a condition variable; the peers' sleep too.  Set
# before NumPy or scikit-learn loads an OpenMP runtime.
os.environ.setdefault("OMP_WAIT_POLICY", "passive")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench import (  # noqa: E402  (this directory's shared helpers)
    tools,
    counters_api,
    cpu_seconds,
    fmt_count,
    fmt_r,
    fmt_t,
    header_lines,
    load_average,
    mean_sq_distance,
    mixture_data,
    set_threads,
    table,
    to_sklearn,
)

KS = (64, 128, 256)
QUICK_KS = (64,)
THREADS = (1, 2)
SCORING_KS = (64, 256, 1024)
SCORING_NS = (1, 20, 300)


def datasets(names, quick):
    """{name: X}: the real frames and the synthetic speech shape; a quarter of
    each with quick (every 4th real frame, so that all six voices stay in)."""
    from speech import load_frames

    out = {}
    for name in names:
        if name == "real":
            X = load_frames()
            out[name] = np.ascontiguousarray(X[::4]) if quick else X
        else:
            out[name] = mixture_data(25_000 if quick else 100_000, 39, 64)
    return out


# --------------------------------------------------------------------------
# Sides: one implementation on a given number of threads


def vq_side(fn, n):
    """fn() on n vqgauss threads: (seconds, result)."""
    def run():
        set_threads(n)
        t0 = time.perf_counter()
        r = fn()
        return time.perf_counter() - t0, r
    return run


def sk_side(fn, n):
    """fn() with scikit-learn's OpenMP and BLAS pools at n threads."""
    from threadpoolctl import threadpool_limits

    def run():
        with threadpool_limits(limits=n):
            t0 = time.perf_counter()
            r = fn()
            return time.perf_counter() - t0, r
    return run


def faiss_side(data, quick, K, n):
    """faiss's k-means on float32 copies, every vector used (its default
    subsamples to 256 per centre), 25 iterations: a reference, not the same
    work.  It runs in a process of its own (this script with --faiss), as
    faiss brings a second OpenMP runtime and a second BLAS; None without faiss."""
    import importlib.util
    import subprocess

    if importlib.util.find_spec("faiss") is None:
        return None
    job = json.dumps(dict(data=data, quick=quick, K=K, threads=n))

    def run():
        p = subprocess.run([sys.executable, os.path.abspath(__file__), "--faiss", job], capture_output=True,
                           text=True, check=True)
        r = json.loads(p.stdout.strip().splitlines()[-1])
        return r["seconds"], r["msd"]
    return run


def faiss_worker(job):
    import faiss

    X = datasets([job["data"]], job["quick"])[job["data"]]
    X32 = np.ascontiguousarray(X, dtype=np.float32)
    faiss.omp_set_num_threads(job["threads"])
    km = faiss.Kmeans(X.shape[1], job["K"], niter=25, seed=1, max_points_per_centroid=len(X))
    t0 = time.perf_counter()
    km.train(X32)
    seconds = time.perf_counter() - t0
    print(json.dumps(dict(seconds=seconds, msd=mean_sq_distance(X, km.centroids))))


def measure(sides, reps, budget):
    """Best time of every side, the sides taken in turns so that a slow spell
    of the shared machine hits them all; a side stops after `reps` samples or
    once its samples add up to `budget` seconds.  Also the first result.
    best["other"]: cores that other processes kept busy meanwhile, on average."""
    samples = {k: [] for k in sides}
    first = {}
    busy0, own0, t0 = *cpu_seconds(), time.perf_counter()
    for _ in range(reps):
        for k, run in sides.items():
            if len(samples[k]) >= reps or sum(samples[k]) >= budget:
                continue
            t, r = run()
            samples[k].append(t)
            first.setdefault(k, r)
    busy1, own1 = cpu_seconds()
    best = {k: min(v) for k, v in samples.items()}
    best["other"] = max(0.0, (busy1 - busy0) - (own1 - own0)) / (time.perf_counter() - t0)
    return best, first


def pass_counts_api():
    """(read, reset) for the k-means pass counters, or None before they existed."""
    nat = getattr(tools(), "_native", None) if tools() else None
    read, reset = getattr(nat, "_pass_counts", None), getattr(nat, "_reset_pass_counts", None)
    return (read, reset) if read and reset else None


def per_pass(c):
    """Per k-means pass: vectors visited, rescored and moved, rows re-added;
    and the splits left unmade."""
    if len(c) < 3 or not c[2].get("passes"):
        return "-"
    p = c[2]
    n = p["passes"]
    second = f"{fmt_count(p['second_tests'] / n)} second tests, " if "second_tests" in p else ""
    unmade = f", {p['skipped_splits']} splits proved to roll back and not made" if p.get("skipped_splits") else ""
    return (f"{n} passes{unmade}; per pass {fmt_count(p['visited'] / n)} visited, {second}"
            f"{fmt_count(p['rescored'] / n)} rescored"
            + (f" ({fmt_count(p['exact_rescored'] / n)} exactly)" if "exact_rescored" in p else "") + ", "
            f"{fmt_count(p['moved'] / n)} moved, {fmt_count(p['rows_resummed'] / n)} rows re-added; "
            f"{fmt_count(c[0])} distances")


def counted(run, box):
    """run, with the native distance counters read over its first call into box."""
    api = counters_api()
    if api is None:
        return run
    read, reset = api

    def once():
        if box:
            return run()
        reset()
        passes = pass_counts_api()
        if passes:
            passes[1]()
        r = run()
        box.extend(read())
        if passes:
            box.append(passes[0]())
        return r
    return once


# --------------------------------------------------------------------------
# Table 1: the fits


def fit_results(name, X, K, args):
    """[{data, N, K, op, peer, t: best seconds per side, counts, notes}] for
    LBG beside KMeans and EM_Alg beside GaussianMixture."""
    import vqgauss
    from sklearn.cluster import KMeans
    from sklearn.mixture import GaussianMixture

    lbg, gm = vqgauss.TLindeBuzoGray(), vqgauss.TGaussianMixture()
    first = args.threads[0]
    out = []

    def run(op, peer, vq_fn, sk_fn, notes_fn, faiss=False):
        counts, sides = [], {}
        for n in args.threads:
            sides[f"vq{n}"] = vq_side(vq_fn, n)
            sides[f"sk{n}"] = sk_side(sk_fn, n)
            f = faiss_side(name, args.quick, K, n) if faiss and not args.no_faiss else None
            if f is not None:
                sides[f"faiss{n}"] = f
        sides[f"vq{first}"] = counted(sides[f"vq{first}"], counts)
        t, r = measure(sides, args.reps, args.budget)
        out.append(dict(data=name, N=len(X), K=K, op=op, peer=peer, t=t, counts=counts,
                        notes=notes_fn(r[f"vq{first}"], r[f"sk{first}"], r.get(f"faiss{first}"))))
        print(f"[{name} K={K} {op}: " + ", ".join(f"{k} {fmt_t(v)}" for k, v in t.items() if k != "other")
              + f", other {t['other']:.1f}]",
              file=sys.stderr, flush=True)

    if "lbg" in args.op:
        def notes(vq, sk, fa):
            s = (f"K out {vq.Cls}; mean sq dist vq {mean_sq_distance(X, vq.Mean):.4g} "
                 f"sk {sk.inertia_ / len(X):.4g} ({sk.n_iter_} it)")
            return s + (f" faiss {fa:.4g}" if fa is not None else "")

        run("LindeBuzoGray_N", "KMeans fit", lambda: lbg.LindeBuzoGray_N(X, K),
            lambda: KMeans(K, n_init=1, algorithm="lloyd", random_state=0).fit(X), notes, faiss=True)
    if "em" in args.op:
        def notes(vq, sk, _):
            return (f"K out {vq.Cls}; LL/vec vq {to_sklearn(vq).score(X):.4f} sk {sk.score(X):.4f} "
                    f"({sk.n_iter_} it{'' if sk.converged_ else ', not converged'})")

        run("EM_Alg", "GaussianMixture fit", lambda: gm.EM_Alg(X, K),
            lambda: GaussianMixture(K, covariance_type="diag", random_state=0).fit(X), notes)
    return out


def ratio(a, b):
    return fmt_r(a / b if a and b else None)


def fits_table(data, args):
    results = []
    for name, X in data.items():
        for K in args.k:
            results += fit_results(name, X, K, args)
    th, lo, hi = args.threads, args.threads[0], args.threads[-1]

    def speedup(*cell):
        """The speed-up column, when there are two thread counts to compare."""
        return [] if lo == hi else [ratio(*cell) if len(cell) == 2 else cell[0]]

    rows = []
    for r in results:
        t, c = r["t"], r["counts"]
        skipped = f"{100 * c[1] / sum(c[:2]):.1f}% of {fmt_count(sum(c[:2]))}" if c and sum(c[:2]) else "-"
        rows.append([f"{r['data']} {r['N']}", r["K"], r["op"], *[fmt_t(t.get(f"vq{n}")) for n in th], r["peer"],
                     *[fmt_t(t.get(f"sk{n}")) for n in th],
                     *[ratio(t.get(f"vq{n}"), t.get(f"sk{n}")) for n in th],
                     *speedup(t.get(f"vq{lo}"), t.get(f"vq{hi}")), *[fmt_t(t.get(f"faiss{n}")) for n in th],
                     ratio(t.get(f"vq{lo}"), t.get(f"faiss{lo}")), skipped, per_pass(c), f"{t['other']:.1f}",
                     r["notes"]])
    table(f"Fits beside scikit-learn, each side on {' and '.join(map(str, th))} thread(s); best of up to "
          f"{args.reps} samples (fewer once a side has run {args.budget:.0f} s)",
          ["data N", "K", "vqgauss", *[f"vq {n}T" for n in th], "peer", *[f"peer {n}T" for n in th],
           *[f"ratio {n}T" for n in th], *speedup(f"vq {lo}T/{hi}T"), *[f"faiss {n}T" for n in th], f"vq/faiss {lo}T",
           "distances skipped", "k-means passes", "other", "notes"], rows,
          ["ratio = vqgauss time / peer time on the same threads (below 1: vqgauss faster);"
           f" vq {lo}T/{hi}T: vqgauss's speed-up from more threads",
           "faiss: Kmeans on float32 copies, 25 iterations, every vector (a reference: not the same work)",
           "distances skipped: of the vector-centre distances of the nearest-centre searches, in the first call",
           "k-means passes: of the first call, with per pass the vectors whose bounds were read, rescored (exactly:"
           " those the screen in floats left to the exact kernel) and moved, and the rows added again into exact"
           " cluster sums; then the distances computed in all (in floats or exactly)",
           "mean sq dist: per vector to the nearest centre; LL/vec: mean log-likelihood, both models scored by"
           " scikit-learn",
           "other: cores busy with other processes while the row was timed, on average (above ~0.3 the"
           f" {hi}-thread figures say more about the neighbours than about the code)"])
    return results


# --------------------------------------------------------------------------
# Table 2: LBG per doubling of N and K


def scaling_table(data, fits, args):
    import vqgauss
    from sklearn.cluster import KMeans

    lbg = vqgauss.TLindeBuzoGray()
    lo = args.threads[0]
    rows = []

    # The work beside the time: the codebook's k-means passes (its first
    # call) and KMeans's iterations, which both grow with N.
    def add(series, N, K, t, prev, passes="-", iters="-"):
        rows.append([series, N, K, fmt_t(t["vq"]), ratio(t["vq"], prev and prev["vq"]), passes, fmt_t(t["sk"]),
                     ratio(t["sk"], prev and prev["sk"]), iters, ratio(t["vq"], t["sk"]),
                     f"{t['other']:.1f}" if "other" in t else "-"])

    def passes_of(counts):
        return str(counts[2]["passes"]) if len(counts) > 2 and counts[2].get("passes") else "-"

    def timed(Xs, reps):
        counts = []
        t, first = measure({"vq": counted(vq_side(lambda: lbg.LindeBuzoGray_N(Xs, 64), lo), counts),
                            "sk": sk_side(lambda: KMeans(64, n_init=1, algorithm="lloyd", random_state=0).fit(Xs),
                                          lo)}, reps, args.budget)
        return t, passes_of(counts), str(getattr(first["sk"], "n_iter_", "-"))

    if "real" in data:
        prev = None
        done = {r["K"]: r for r in fits if r["data"] == "real" and r["op"] == "LindeBuzoGray_N"}
        for step in (4, 2, 1):
            Xs = np.ascontiguousarray(data["real"][::step])
            if step == 1 and 64 in done and f"vq{lo}" in done[64]["t"]:  # every frame at K = 64: in the fits
                d = done[64]["t"]
                t = {"vq": d[f"vq{lo}"], "sk": d[f"sk{lo}"], "other": d["other"]}
                add("N doubles (real, K 64)", len(Xs), 64, t, prev, passes_of(done[64]["counts"]))
                prev = t
                break
            t, passes, iters = timed(Xs, args.reps)
            add("N doubles (real, K 64)", len(Xs), 64, t, prev, passes, iters)
            prev = t
            print(f"[scaling N={len(Xs)}: vq {fmt_t(t['vq'])}, sk {fmt_t(t['sk'])}]", file=sys.stderr, flush=True)
        # Beyond the cache: the frames tiled two and four times, each copy
        # moved by noise a thousandth of each component's spread, so that no
        # vector repeats and the clusters keep their shape.
        if args.tile:
            X = data["real"]
            rng = np.random.default_rng(0)
            for copies in (2, 4):
                Xs = np.concatenate([X + rng.normal(0.0, 1e-3, X.shape) * X.std(0) for _ in range(copies)])
                t, passes, iters = timed(Xs, 1)
                add("N doubles (real tiled, K 64)", len(Xs), 64, t, prev, passes, iters)
                prev = t
                print(f"[scaling N={len(Xs)}: vq {fmt_t(t['vq'])}, sk {fmt_t(t['sk'])}]", file=sys.stderr, flush=True)
    for name in data:
        prev = None
        for r in fits:
            if r["data"] == name and r["op"] == "LindeBuzoGray_N":
                t = {"vq": r["t"].get(f"vq{lo}"), "sk": r["t"].get(f"sk{lo}"), "other": r["t"]["other"]}
                add(f"K doubles ({name})", r["N"], r["K"], t, prev, passes_of(r["counts"]))
                prev = t
    table(f"LindeBuzoGray_N and KMeans(n_init=1) per doubling, {lo} thread each (x: time over the row above)",
          ["series", "N", "K", f"LBG_N {lo}T", "x", "passes", f"KMeans {lo}T", "x", "iterations", "ratio", "other"],
          rows,
          ["N doubles: every 4th, every 2nd and every frame (that one from the fits table when it ran K = 64);"
           " with --tile, then the frames tiled 2 and 4 times with noise of a thousandth of each spread;"
           " K doubles: the times of the fits table",
           "passes: the codebook's k-means passes in its first call; iterations: KMeans's (n_iter_) in its"
           " first fit"])


# --------------------------------------------------------------------------
# Table 3: the cost of one scoring call


def per_call(fn, min_time=0.1, samples=5):
    """Best seconds per call of fn over `samples` samples of min_time each."""
    fn()
    t0 = time.perf_counter()
    fn()
    loops = max(1, math.ceil(min_time / max(time.perf_counter() - t0, 1e-7)))
    best = math.inf
    for _ in range(samples):
        t0 = time.perf_counter()
        for _ in range(loops):
            fn()
        best = min(best, (time.perf_counter() - t0) / loops)
    return best


def scoring_table(X, args):
    import vqgauss_tools as vt
    from threadpoolctl import threadpool_limits

    rng = np.random.default_rng(0)
    rows = []
    for K in SCORING_KS:
        # A model over the frames: centres at random frames, deviations half the
        # frames' own, Dirichlet weights; both libraries score the same one.
        model = vt.from_arrays(rng.dirichlet(np.full(K, 4.0)), X[rng.choice(len(X), K, replace=False)],
                               np.tile(0.5 * X.std(axis=0), (K, 1)))
        g = to_sklearn(model)
        for n in SCORING_NS:
            x = np.ascontiguousarray(X[rng.choice(len(X), n, replace=False)])
            t = {}
            for threads in args.threads:
                set_threads(threads)
                t[f"score{threads}"] = per_call(lambda: vt.score_samples(model, x))
                t[f"proba{threads}"] = per_call(lambda: vt.predict_proba(model, x))
            with threadpool_limits(limits=1):
                t["sk_score"] = per_call(lambda: g.score_samples(x))
                t["sk_proba"] = per_call(lambda: g.predict_proba(x))
            th = args.threads
            rows.append([K, n, *[fmt_t(t[f"score{k}"]) for k in th], fmt_t(t["sk_score"]),
                         *[fmt_r(t[f"score{k}"] / t["sk_score"]) for k in th],
                         *[fmt_t(t[f"proba{k}"]) for k in th], fmt_t(t["sk_proba"]),
                         *[fmt_r(t[f"proba{k}"] / t["sk_proba"]) for k in th]])
    th = args.threads
    table("One scoring call: vqgauss_tools beside scikit-learn (1 thread) on the same model, 39 dimensions;"
          " best of 5 samples",
          ["K", "vectors", *[f"score_samples vq {k}T" for k in th], "sk", *[f"ratio {k}T" for k in th],
           *[f"predict_proba vq {k}T" for k in th], "sk", *[f"ratio {k}T" for k in th]], rows,
          ["vectors drawn from the real frames; ratio = vqgauss time / scikit-learn time"])


# --------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true",
                    help="a quarter of the vectors, K = 64, 2 samples: a few minutes")
    ap.add_argument("--data", action="append", choices=["real", "synthetic"], help="only this data (repeatable)")
    ap.add_argument("--k", action="append", type=int, help="only this K in the fits (repeatable)")
    ap.add_argument("--op", action="append", choices=["lbg", "em"], help="only this fit (repeatable)")
    ap.add_argument("--table", action="append", choices=["fits", "scaling", "scoring"],
                    help="only this table (repeatable)")
    ap.add_argument("--threads", type=int, action="append", help="thread counts (default 1 and 2)")
    ap.add_argument("--reps", type=int, default=None, help="samples per side at most (default 3, quick 2)")
    ap.add_argument("--budget", type=float, default=10.0,
                    help="no further samples of a side once its samples add up to this many seconds")
    ap.add_argument("--no-faiss", action="store_true", help="leave faiss out")
    ap.add_argument("--tile", action="store_true",
                    help="scaling: also the real frames tiled 2 and 4 times with small noise (beyond the cache)")
    ap.add_argument("--label", default="", help="text added to the header (e.g. what was built)")
    ap.add_argument("--faiss", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.faiss:
        return faiss_worker(json.loads(args.faiss))
    args.data = args.data or ["real", "synthetic"]
    args.k = args.k or list(QUICK_KS if args.quick else KS)
    args.op = args.op or ["lbg", "em"]
    args.table = args.table or ["fits", "scaling", "scoring"]
    args.threads = sorted(set(args.threads or THREADS))
    args.reps = args.reps or (2 if args.quick else 3)
    warnings.filterwarnings("ignore")
    # scikit-learn's OpenMP runtime is loaded with its modules; threadpoolctl
    # can limit it only from then on.
    import sklearn.cluster  # noqa: F401
    import sklearn.mixture  # noqa: F401

    t_start = time.perf_counter()
    t0 = time.perf_counter()
    data = datasets(args.data, args.quick)
    for line in header_lines(args, max(args.threads)):
        print(line)
    print("data: " + "; ".join(f"{k} {v.shape[0]} x {v.shape[1]}" for k, v in data.items())
          + f" (loaded or built in {time.perf_counter() - t0:.1f} s); OMP_WAIT_POLICY={os.environ['OMP_WAIT_POLICY']}"
          " for the peers' threads")
    fits = fits_table(data, args) if "fits" in args.table else []
    if "scaling" in args.table:
        scaling_table(data, fits, args)
    if "scoring" in args.table:
        scoring_table(next(iter(data.values())), args)
    print(f"\ntotal {time.perf_counter() - t_start:.0f} s; load average at the end: {load_average()}")


if __name__ == "__main__":
    main()
