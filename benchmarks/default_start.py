#!/usr/bin/env python3
"""The estimator's default start, chosen on held-out data: init="lbg" (the
splitting codebook) beside init="kmeans++" with random_state 0-9, for
GaussianMixture(k) with its other defaults, on scikit-learn's iris, wine,
breast-cancer and digits sets, raw and standardised (constant columns left
out of both), and on the benchmark's speech frames when they can be built.

Each set is shuffled once (seed 0) and cut into a training four-fifths and a
held-out fifth.  Per set and k (2 to 32, where the training part holds at
least 12 vectors per component, so that "lbg" is the codebook itself): the
mean log-likelihood of the held-out fifth under the lbg fit and under each
k-means++ fit (their mean, worst and best), how many of the ten k-means++
fits the lbg fit beats, the held-out score of the restarts from lbg
(n_init=10: the codebook and nine k-means++ starts, the best on the training
part kept), the components each returns, and the fit time of lbg over the
mean k-means++ fit.  Run it from the repository root:

    python benchmarks/default_start.py [--speech N] [--seeds S] [--json PATH]

The speech frames (every m-th of the cached frames, N of them) need the
benchmark's loader (benchmarks/speech.py, with espeak-ng and librosa);
without it the speech rows are left out.
"""

import argparse
import json
import os
import sys
import time
import warnings

import numpy as np
from sklearn.datasets import load_breast_cancer, load_digits, load_iris, load_wine
from sklearn.exceptions import ConvergenceWarning

from vqgauss_tools.estimators import ComponentCountWarning, GaussianMixture

KS = (2, 4, 8, 16, 32)


def usable_columns(X):
    return X[:, X.std(0) > 0]


def standardised(X):
    return (X - X.mean(0)) / X.std(0)


def datasets(speech_n):
    sets = {}
    for name, load in [("iris", load_iris), ("wine", load_wine), ("breast cancer", load_breast_cancer),
                       ("digits", load_digits)]:
        X = usable_columns(load().data)
        sets[f"{name}, raw"] = X
        sets[f"{name}, std"] = standardised(X)
    try:
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        from speech import load_frames

        frames = load_frames()
        step = max(1, len(frames) // speech_n)
        sets["speech"] = np.ascontiguousarray(frames[::step][:speech_n])
    except Exception as e:  # no espeak-ng or librosa here
        print(f"(speech frames left out: {e})", file=sys.stderr)
    return sets


def split(X):
    """The training four-fifths and the held-out fifth of a fixed shuffle."""
    order = np.random.default_rng(0).permutation(len(X))
    cut = len(X) // 5
    return X[order[cut:]], X[order[:cut]]


def fit(train, test, k, init, seed, n_init=1):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ComponentCountWarning)
        warnings.simplefilter("ignore", ConvergenceWarning)
        t = time.perf_counter()
        est = GaussianMixture(k, init=init, random_state=seed, n_init=n_init).fit(train)
        elapsed = time.perf_counter() - t
    return {"held_out": est.score(test), "components": len(est.weights_), "time": elapsed}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--speech", type=int, default=20000, help="speech frames used (default 20000)")
    ap.add_argument("--seeds", type=int, default=10, help="k-means++ seeds, from 0 (default 10)")
    ap.add_argument("--json", help="also write every fit's figures to this file")
    args = ap.parse_args()
    fit(*split(load_wine().data), 2, "kmeans++", 0)  # imports and first calls, unmeasured
    print("| data | k | held-out lbg | kmeans++ mean | worst | best | lbg beats | lbg, n_init=10 | components lbg "
          "| kmeans++ | time lbg / kmeans++ |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    rows = []
    for name, X in datasets(args.speech).items():
        train, test = split(X)
        for k in KS:
            if len(train) // k < 12:  # the splitting codebook needs 12 vectors per component
                continue
            lbg = fit(train, test, k, "lbg", 0)
            pp = [fit(train, test, k, "kmeans++", seed) for seed in range(args.seeds)]
            restarts = fit(train, test, k, "lbg", 0, n_init=10)
            scores = np.array([r["held_out"] for r in pp])
            beats = int((lbg["held_out"] > scores).sum())
            comps = np.mean([r["components"] for r in pp])
            ratio = lbg["time"] / np.mean([r["time"] for r in pp])
            print(f"| {name} ({X.shape[0]}x{X.shape[1]}) | {k} | {lbg['held_out']:.3f} | {scores.mean():.3f} | "
                  f"{scores.min():.3f} | {scores.max():.3f} | {beats} of {len(pp)} | {restarts['held_out']:.3f} | "
                  f"{lbg['components']} | "
                  f"{comps:g} | {ratio:.2f} |", flush=True)
            rows.append({"data": name, "shape": list(X.shape), "k": k, "lbg": lbg, "kmeans++": pp,
                         "lbg, n_init=10": restarts})
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
