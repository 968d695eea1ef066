#!/usr/bin/env python3
"""A GMM-UBM verifier's two calls beside the NumPy formulas on the same data.

    map_adapt   vqgauss_tools.map_adapt(ubm, frames, relevance=16, params="m")
                beside the NumPy formulas (posteriors by log-sum-exp of the
                UBM's log-densities in matrix form, then n, first-order sums
                and the adapted means);
    llr         one test segment against every enrolled speaker, top-C:
                vqgauss_tools.llr per model (the UBM rescored for each),
                vqgauss_tools.llr of the list of models (the UBM scored once)
                and the NumPy reference, which scores the UBM once per
                segment, picks its top-C components and scores each model on
                them (log-densities in matrix form).

The issue's set-up by default: K = 64, 12 speakers, 72 test segments of 300
frames, 39 dimensions, C = 5; the real speech frames of speech.py when its
cache is there (VQGAUSS_BENCH_CACHE), synthetic ones otherwise.  Everything
runs on one thread (threadpoolctl for NumPy's BLAS).  Each side runs in
turn, --reps times, and the best time counts, so a busy spell of a shared
machine hits all sides; ratio = vqgauss / NumPy, below 1 is faster.

    .venv/bin/python benchmarks/verifier.py
    .venv/bin/python benchmarks/verifier.py --k 512 --speakers 50
"""

import argparse
import glob
import os
import time
import warnings

import numpy as np
from scipy.special import logsumexp
from threadpoolctl import threadpool_limits

import vqgauss_tools as vt


def frames(D, seed=0):
    """Real speech frames from speech.py's cache when present, else draws of a
    speech-like mixture."""
    cache = os.environ.get("VQGAUSS_BENCH_CACHE") or os.path.join(os.path.dirname(__file__), ".cache")
    found = sorted(glob.glob(os.path.join(cache, "speech-*.npy")))
    if found and D == 39:
        return np.load(found[0]), "real speech frames (speech.py)"
    rng = np.random.default_rng(seed)
    centres = rng.normal(0, 3, (64, D))
    return centres[rng.integers(0, 64, 80_000)] + rng.normal(0, 1, (80_000, D)), "synthetic frames"


def np_log_densities(w, mu, dev, X):
    """(N, K) log-densities without the (D/2) ln 2 pi, in matrix form."""
    prec = 1.0 / dev**2
    const = np.log(w) - np.log(dev).sum(1) - 0.5 * (mu**2 * prec).sum(1)
    return const + X @ (mu * prec).T - 0.5 * (X**2) @ prec.T


def np_map_means(ubm, X, relevance=16.0):
    w, mu, dev = ubm
    lp = np_log_densities(w, mu, dev, X)
    post = np.exp(lp - logsumexp(lp, axis=1, keepdims=True))
    n = post.sum(0)
    first = post.T @ X
    alpha = (n / (n + relevance))[:, None]
    ex = first / np.maximum(n, 1e-300)[:, None]
    return alpha * ex + (1 - alpha) * mu


def np_llr_segment(ubm, speakers, X, top):
    """(M,) mean top-C ratios of one segment, the UBM scored once."""
    lu = np_log_densities(*ubm, X)
    best = np.argpartition(-lu, top - 1, axis=1)[:, :top]
    lse_u = logsumexp(np.take_along_axis(lu, best, 1), axis=1)
    out = np.empty(len(speakers))
    for m, (w, mu, dev) in enumerate(speakers):
        lm = np_log_densities(w, mu, dev, X)
        out[m] = (logsumexp(np.take_along_axis(lm, best, 1), axis=1) - lse_u).mean()
    return out


def timed(fn, reps):
    best = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--k", type=int, default=64)
    p.add_argument("--speakers", type=int, default=12)
    p.add_argument("--segments", type=int, default=72)
    p.add_argument("--frames", type=int, default=300, help="frames per test segment")
    p.add_argument("--enrol", type=int, default=3000, help="enrolment frames per speaker")
    p.add_argument("--top", type=int, default=5)
    p.add_argument("--reps", type=int, default=5)
    a = p.parse_args()

    X, what = frames(39)
    rng = np.random.default_rng(1)
    X = X[rng.permutation(len(X))]
    vt.set_num_threads(1)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ubm = vt.GaussianMixture(a.k, init="kmeans++", random_state=0, max_iter=20).fit(X[:20_000]).model_
    enrol = [X[20_000 + i * a.enrol: 20_000 + (i + 1) * a.enrol] for i in range(a.speakers)]
    start = 20_000 + a.speakers * a.enrol
    tests = [X[start + i * a.frames: start + (i + 1) * a.frames] for i in range(a.segments)]
    assert len(tests[-1]) == a.frames, "not enough frames for that many segments"
    ubm_arrays = vt.to_arrays(ubm)
    speakers = [vt.map_adapt(ubm, e) for e in enrol]
    speaker_arrays = [vt.to_arrays(s) for s in speakers]

    # The two sides agree before they are timed.
    np.testing.assert_allclose(np_map_means(ubm_arrays, enrol[0]), speaker_arrays[0][1], rtol=1e-6, atol=1e-6)
    want = np_llr_segment(ubm_arrays, speaker_arrays, tests[0], a.top)
    np.testing.assert_allclose(vt.llr(speakers, ubm, tests[0], top=a.top).mean(1), want, rtol=1e-6, atol=1e-9)

    sides = {
        "map_adapt vqgauss": lambda: [vt.map_adapt(ubm, e) for e in enrol],
        "map_adapt numpy": lambda: [np_map_means(ubm_arrays, e) for e in enrol],
        "llr per model": lambda: [[vt.llr(s, ubm, x, top=a.top).mean() for s in speakers] for x in tests],
        "llr of the list": lambda: [vt.llr(speakers, ubm, x, top=a.top).mean(1) for x in tests],
        "llr numpy": lambda: [np_llr_segment(ubm_arrays, speaker_arrays, x, a.top) for x in tests],
    }
    best = dict.fromkeys(sides, float("inf"))
    with threadpool_limits(limits=1):
        for _ in range(a.reps):  # in turns
            for name, fn in sides.items():
                best[name] = min(best[name], timed(fn, 1))

    trials = a.speakers * a.segments
    print(f"{what}; K = {a.k}, D = 39, {a.speakers} speakers x {a.enrol} enrolment frames, "
          f"{a.segments} segments x {a.frames} frames, top = {a.top}; one thread, best of {a.reps}")
    print(f"{'call':22s} {'per call':>12s} {'ratio to NumPy':>15s}")
    for name, t in best.items():
        calls = a.speakers if name.startswith("map") else trials
        ref = best["map_adapt numpy" if name.startswith("map") else "llr numpy"]
        print(f"{name:22s} {t / calls * 1e6:9.1f} us {t / ref:15.2f}")

if __name__ == "__main__":
    main()
