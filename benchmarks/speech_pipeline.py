#!/usr/bin/env python3
"""The command-line verifier (python -m vqgauss_tools) on the synthesised
voices of speech.py, beside the same verifier built from scikit-learn's
mixture and the NumPy formulas of MAP adaptation and top-C scoring.

Each of the six voices of speech.py is one speaker.  Its speech frames, in
time order, are cut into: the first 40 % for the background model (all six
voices pooled), the next 20 % for enrolment (two utterances), and the rest
into test utterances of --frames frames (100, one second, by default).
Every test utterance is tried against every speaker model (one target and
five nontarget trials each).  Both verifiers use K components, relevance 16
on the means and top-5 scoring; the EER and minDCF (p_target 0.01) of each
are printed, with the wall time of the steps.

The frames are those of speech.py, kept per voice (speech-voices-KEY.npz in
its cache, built on the first run: needs espeak-ng and librosa, the bench
extra).

    .venv/bin/python benchmarks/speech_pipeline.py            # K = 64
    .venv/bin/python benchmarks/speech_pipeline.py --k 128
"""

import argparse
import os
import sys
import tempfile
import time
import warnings

import numpy as np
from scipy.special import logsumexp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import speech  # noqa: E402  (this directory's speech frames)

from vqgauss_tools._cli import main as pipeline  # noqa: E402
from vqgauss_tools._speech_eval import error_rates  # noqa: E402


def voices():
    """The speech frames of each voice of speech.py, in time order."""
    key, _ = speech.cache_key()
    path = os.path.join(speech.cache_dir(), f"speech-voices-{key}.npz")
    if os.path.exists(path):
        with np.load(path) as f:
            return [f[f"voice{i}"] for i in range(len(speech.VOICES))]
    import librosa

    out = []
    with tempfile.TemporaryDirectory(prefix="vqgauss-voices-") as tmp:
        for i, (text, (voice, rate, pitch)) in enumerate(zip(speech.text_parts(), speech.VOICES)):
            txt, wav = os.path.join(tmp, f"{i}.txt"), os.path.join(tmp, f"{i}.wav")
            with open(txt, "w", encoding="utf-8") as f:
                f.write(text)
            import subprocess

            subprocess.run([speech.espeak(), "-v", voice, "-s", str(rate), "-p", str(pitch), "-f", txt, "-w", wav],
                           check=True, capture_output=True)
            y, _ = librosa.load(wav, sr=speech.SAMPLE_RATE, dtype=np.float64)
            feats, energy = speech.features(y)
            out.append(np.ascontiguousarray(feats[energy > -speech.SILENCE_DB]))
    os.makedirs(speech.cache_dir(), exist_ok=True)
    np.savez(path, **{f"voice{i}": v for i, v in enumerate(out)})
    return out


def write_corpus(root, frames_per_voice, seg):
    """The .npy tables, spk2utt and trials of the split described above."""
    for sub in ("background", "enrol", "test"):
        os.makedirs(os.path.join(root, sub))
    tests = []
    with open(os.path.join(root, "spk2utt"), "w") as f:
        for v, X in enumerate(frames_per_voice):
            n = len(X)
            a, b = int(0.4 * n), int(0.6 * n)
            np.save(os.path.join(root, "background", f"v{v}.npy"), X[:a])
            half = (a + b) // 2
            np.save(os.path.join(root, "enrol", f"v{v}-e0.npy"), X[a:half])
            np.save(os.path.join(root, "enrol", f"v{v}-e1.npy"), X[half:b])
            f.write(f"v{v} v{v}-e0 v{v}-e1\n")
            for s in range(b, n - seg + 1, seg):
                utt = f"v{v}-t{s}"
                np.save(os.path.join(root, "test", utt + ".npy"), X[s: s + seg])
                tests.append((v, utt))
    with open(os.path.join(root, "trials"), "w") as f:
        for v, utt in tests:
            for m in range(len(frames_per_voice)):
                f.write(f"v{m} {utt} {'target' if m == v else 'nontarget'}\n")


def rates_of(scores, trials):
    keyed = {}
    for line in open(trials):
        m, u, key = line.split()
        keyed[m, u] = key == "target"
    tgt = [s for k, s in scores.items() if keyed[k]]
    non = [s for k, s in scores.items() if not keyed[k]]
    return error_rates(np.array(tgt), np.array(non))


def np_log_densities(w, mu, var, X):
    return (np.log(w) - 0.5 * np.log(var).sum(1) - 0.5 * (mu**2 / var).sum(1)
            + X @ (mu / var).T - 0.5 * (X**2) @ (1 / var).T)


def reference(root, k, top, relevance=16.0):
    """scikit-learn's diagonal mixture as the UBM, NumPy MAP of the means,
    NumPy top-C scoring: {(model, utt): score}."""
    from sklearn.mixture import GaussianMixture

    load = lambda sub, name: np.load(os.path.join(root, sub, name + ".npy"))  # noqa: E731
    background = np.vstack([load("background", f[:-4]) for f in sorted(os.listdir(os.path.join(root, "background")))])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        g = GaussianMixture(k, covariance_type="diag", random_state=0, max_iter=100).fit(background)
    w, mu, var = g.weights_, g.means_, g.covariances_
    models = {}
    for line in open(os.path.join(root, "spk2utt")):
        spk, *utts = line.split()
        X = np.vstack([load("enrol", u) for u in utts])
        lp = np_log_densities(w, mu, var, X)
        post = np.exp(lp - logsumexp(lp, axis=1, keepdims=True))
        n = post.sum(0)
        alpha = (n / (n + relevance))[:, None]
        models[spk] = alpha * (post.T @ X) / np.maximum(n, 1e-300)[:, None] + (1 - alpha) * mu
    scores = {}
    for line in open(os.path.join(root, "trials")):
        m, u, _ = line.split()
        X = load("test", u)
        lu = np_log_densities(w, mu, var, X)
        best = np.argsort(-lu, axis=1, kind="stable")[:, :top]
        lm = np_log_densities(w, models[m], var, X)
        scores[m, u] = float((logsumexp(np.take_along_axis(lm, best, 1), axis=1)
                              - logsumexp(np.take_along_axis(lu, best, 1), axis=1)).mean())
    return scores


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--k", type=int, default=64)
    p.add_argument("--top", type=int, default=5)
    p.add_argument("--frames", type=int, default=100, help="frames per test utterance (100: one second)")
    a = p.parse_args()
    frames = voices()
    with tempfile.TemporaryDirectory(prefix="vqgauss-pipeline-") as root:
        write_corpus(root, frames, a.frames)
        j = lambda *parts: os.path.join(root, *parts)  # noqa: E731
        times = {}
        for name, args in [
            ("ubm", ["ubm", j("background"), "-k", str(a.k), "-o", j("ubm.npz")]),
            ("adapt", ["adapt", j("ubm.npz"), j("enrol"), "--per-speaker", j("spk2utt"), "-o", j("models")]),
            ("score", ["score", j("ubm.npz"), j("models"), j("trials"), j("test"), "-o", j("scores"),
                       "--top", str(a.top)]),
        ]:
            t0 = time.perf_counter()
            assert pipeline(["-q", *args]) == 0
            times[name] = time.perf_counter() - t0
        ours = {(m, u): float(s) for m, u, s in (line.split() for line in open(j("scores")))}
        t0 = time.perf_counter()
        theirs = reference(root, a.k, a.top)
        t_ref = time.perf_counter() - t0
        n_trials = len(ours)
        print(f"{len(frames)} synthesised voices, {sum(map(len, frames)):,} speech frames; K = {a.k}, top = {a.top}, "
              f"test utterances of {a.frames} frames, {n_trials} trials")
        for label, scores, took in [
            ("python -m vqgauss_tools", ours, f"ubm {times['ubm']:.1f} s, adapt {times['adapt']:.2f} s, "
                                              f"score {times['score']:.2f} s"),
            ("scikit-learn + NumPy MAP", theirs, f"all steps {t_ref:.1f} s"),
        ]:
            r = rates_of(scores, j("trials"))
            print(f"{label:26s} EER {100 * r.eer:5.2f} %  minDCF {r.min_dcf:.3f}   ({took})")


if __name__ == "__main__":
    main()
