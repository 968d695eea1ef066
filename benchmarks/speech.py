#!/usr/bin/env python3
"""Real speech features for the benchmarks, built on this machine.

The text of the GNU General Public License, version 2 (shipped by every
Debian and Ubuntu system in /usr/share/common-licenses), is cut into six
parts of whole paragraphs, and each part is read aloud by espeak-ng in a
voice of its own (men's and women's, four accents).  Each recording is
resampled to 16 kHz and turned into the usual speech-recognition features:
13 MFCC from 25 ms windows every 10 ms (100 frames a second, 40 mel bands),
with their deltas and delta-deltas (librosa), 39 values a frame.  Frames
more than 40 dB below the loudest frame of their recording are silence and
are dropped, after the deltas are taken over the whole recording.

    from speech import load_frames     # with benchmarks/ on sys.path
    X = load_frames()                  # float64, C order, about 80,000 x 39

The first call synthesises and analyses (about half a minute) and caches the
frames in benchmarks/.cache/ (VQGAUSS_BENCH_CACHE overrides the directory);
later calls read the cache, which is rebuilt when the text, the voices, the
analysis settings or the versions of espeak-ng and librosa change.  The
frames depend on those versions only: the same machine set-up gives the same
bits.

Needs espeak-ng (`apt-get install espeak-ng`) and librosa (the `bench` extra);
`bash scripts/bench` installs both.  Run this file to build the cache and see
what it holds.
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))

TEXT = "/usr/share/common-licenses/GPL-2"
# espeak-ng voice+variant, words per minute, pitch (0-99): one per part.
VOICES = [
    ("en-us", 165, 45),
    ("en-us+f3", 175, 60),
    ("en-gb", 160, 40),
    ("en-gb-x-rp+f4", 170, 55),
    ("en-gb-scotland+m3", 150, 35),
    ("en-029+f2", 180, 65),
]
SAMPLE_RATE = 16_000
HOP = 160  # 10 ms: 100 frames a second
WINDOW = 400  # 25 ms
N_FFT = 512
N_MELS = 40
N_MFCC = 13
DELTA_WIDTH = 9  # frames in the regression window of the deltas
SILENCE_DB = 40.0
SETTINGS = dict(text=TEXT, voices=VOICES, sr=SAMPLE_RATE, hop=HOP, window=WINDOW, n_fft=N_FFT, n_mels=N_MELS,
                n_mfcc=N_MFCC, delta_width=DELTA_WIDTH, silence_db=SILENCE_DB)


def cache_dir():
    return os.environ.get("VQGAUSS_BENCH_CACHE") or os.path.join(HERE, ".cache")


def espeak():
    exe = shutil.which("espeak-ng")
    if exe is None:
        raise RuntimeError("espeak-ng is not installed: apt-get install espeak-ng (or run bash scripts/bench)")
    return exe


def text_parts(path=TEXT, parts=None):
    """The text's paragraphs in order, cut into `parts` runs (default: one
    per voice) of about equal word counts (a paragraph is never split)."""
    parts = len(VOICES) if parts is None else parts
    try:
        with open(path, encoding="utf-8") as f:
            paragraphs = [" ".join(p.split()) for p in f.read().split("\n\n") if p.strip()]
    except OSError as e:
        raise RuntimeError(f"the benchmark text {path} is missing: it comes with Debian's base-files") from e
    total = sum(len(p.split()) for p in paragraphs)
    out, current, words = [], [], 0
    for p in paragraphs:
        current.append(p)
        words += len(p.split())
        if words >= total * (len(out) + 1) / parts and len(out) < parts - 1:
            out.append("\n\n".join(current))
            current = []
    out.append("\n\n".join(current))
    return out


def cache_key():
    import librosa

    version = subprocess.run([espeak(), "--version"], capture_output=True, text=True).stdout.strip()
    with open(TEXT, "rb") as f:
        text_hash = hashlib.sha256(f.read()).hexdigest()
    blob = json.dumps(dict(SETTINGS, text_sha256=text_hash, espeak=version, librosa=librosa.__version__),
                      sort_keys=True)
    return hashlib.sha256(blob.encode()).hexdigest()[:16], blob


def features(y):
    """39 values per 10 ms frame of the 16 kHz signal y, and each frame's
    energy in dB below the loudest frame."""
    import librosa

    S = np.abs(librosa.stft(y, n_fft=N_FFT, hop_length=HOP, win_length=WINDOW, window="hamming")) ** 2
    mel = librosa.feature.melspectrogram(S=S, sr=SAMPLE_RATE, n_mels=N_MELS)
    mfcc = librosa.feature.mfcc(S=librosa.power_to_db(mel), n_mfcc=N_MFCC)
    feats = np.vstack([mfcc, librosa.feature.delta(mfcc, width=DELTA_WIDTH),
                       librosa.feature.delta(mfcc, width=DELTA_WIDTH, order=2)])
    energy = librosa.power_to_db(S.sum(axis=0), ref=np.max, top_db=None)
    return feats.T, energy


def build(verbose=False):
    """Synthesises the six recordings and returns their speech frames,
    float64 (N, 39), recording after recording."""
    import librosa

    exe = espeak()
    frames = []
    with tempfile.TemporaryDirectory(prefix="vqgauss-speech-") as tmp:
        for i, (text, (voice, speed, pitch)) in enumerate(zip(text_parts(), VOICES)):
            txt, wav = os.path.join(tmp, f"{i}.txt"), os.path.join(tmp, f"{i}.wav")
            with open(txt, "w", encoding="utf-8") as f:
                f.write(text)
            subprocess.run([exe, "-v", voice, "-s", str(speed), "-p", str(pitch), "-f", txt, "-w", wav],
                           check=True, capture_output=True)
            y, _ = librosa.load(wav, sr=SAMPLE_RATE, dtype=np.float64)
            feats, energy = features(y)
            speech = feats[energy > -SILENCE_DB]
            frames.append(speech)
            if verbose:
                print(f"  {voice:18s} {len(y) / SAMPLE_RATE:6.1f} s, {len(feats):6d} frames, "
                      f"{len(speech):6d} kept", file=sys.stderr)
    return np.ascontiguousarray(np.vstack(frames), dtype=np.float64)


def load_frames(rebuild=False, verbose=False):
    """The speech frames, float64 (N, 39) in C order; built and cached on the
    first call (see the module's text)."""
    key, blob = cache_key()
    path = os.path.join(cache_dir(), f"speech-{key}.npy")
    if not rebuild and os.path.exists(path):
        return np.load(path)
    X = build(verbose)
    os.makedirs(cache_dir(), exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=cache_dir(), suffix=".npy")
    with os.fdopen(fd, "wb") as f:
        np.save(f, X)
    os.replace(tmp, path)  # a reader never sees half a file
    with open(path[:-4] + ".json", "w") as f:
        f.write(blob + "\n")
    return X


def main():
    t0 = time.perf_counter()
    X = load_frames(rebuild="--rebuild" in sys.argv, verbose=True)
    print(f"{X.shape[0]} frames x {X.shape[1]} ({X.shape[0] / 100 / 60:.1f} minutes of speech), {X.dtype}, "
          f"in {time.perf_counter() - t0:.1f} s; cache {cache_dir()}")
    print("mean of the 13 MFCC:", np.array2string(X[:, :13].mean(axis=0), precision=1, max_line_width=200))
    print("std  of the 39 values:", np.array2string(X.std(axis=0), precision=2, max_line_width=200))


if __name__ == "__main__":
    main()
