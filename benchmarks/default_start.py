#!/usr/bin/env python3
"""The estimator's default start, chosen by measurement: init="lbg" (the
splitting codebook) beside init="kmeans++" (seeded) on scikit-learn's wine,
breast-cancer and digits sets (standardised, constant columns left out) and
on the benchmark's speech frames, k = 2 to 32.

Per case: the fit time of each start (best of `--repeat`), their ratio, the
mean log-likelihood each fit reaches on its training data and the number of
components it returns.  Run it from the repository root:

    python benchmarks/default_start.py [--speech N] [--repeat R]

The speech frames (every m-th of the cached frames, N of them) need the
benchmark's loader (benchmarks/speech.py); without it the speech rows are
left out.
"""

import argparse
import os
import sys
import time
import warnings

import numpy as np
from sklearn.datasets import load_breast_cancer, load_digits, load_wine
from sklearn.exceptions import ConvergenceWarning

from vqgauss_tools.estimators import ComponentCountWarning, GaussianMixture

KS = (2, 4, 8, 16, 32)


def standardised(X):
    X = X[:, X.std(0) > 0]
    return (X - X.mean(0)) / X.std(0)


def datasets(speech_n):
    sets = {
        "wine": standardised(load_wine().data),
        "breast cancer": standardised(load_breast_cancer().data),
        "digits": standardised(load_digits().data),
    }
    try:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        from speech import load_frames

        frames = load_frames()
        step = max(1, len(frames) // speech_n)
        sets["speech"] = np.ascontiguousarray(frames[::step][:speech_n])
    except Exception as e:  # no espeak-ng or librosa here
        print(f"(speech frames left out: {e})", file=sys.stderr)
    return sets


def fit(X, k, init, repeat):
    best = float("inf")
    for _ in range(repeat):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ComponentCountWarning)
            warnings.simplefilter("ignore", ConvergenceWarning)
            t = time.perf_counter()
            est = GaussianMixture(k, init=init, random_state=0).fit(X)
            best = min(best, time.perf_counter() - t)
    return best, est.score(X), len(est.weights_)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--speech", type=int, default=20000, help="speech frames used (default 20000)")
    ap.add_argument("--repeat", type=int, default=1, help="fits per case, best time kept (default 1)")
    args = ap.parse_args()
    fit(load_wine().data, 2, "kmeans++", 1)  # imports and first calls, unmeasured
    print("| data | k | time lbg / kmeans++ | mean log-lik lbg | kmeans++ | components lbg | kmeans++ |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for name, X in datasets(args.speech).items():
        for k in KS:
            if len(X) // k < 12:  # the splitting codebook needs 12 vectors per cluster
                continue
            tl, ll, kl = fit(X, k, "lbg", args.repeat)
            tk, lk, kk = fit(X, k, "kmeans++", args.repeat)
            print(f"| {name} ({X.shape[0]}x{X.shape[1]}) | {k} | {tl / tk:.2f} | {ll:.3f} | {lk:.3f} | {kl} | {kk} |",
                  flush=True)


if __name__ == "__main__":
    main()
