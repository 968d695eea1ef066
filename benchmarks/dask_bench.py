"""EM with blocked sums: in one process and on a Dask LocalCluster.

Data: N vectors x 39 float32 from a 64-component diagonal mixture (the
shape of speech features), written once to an .npy file and read by Dask on
the workers (the client never holds them).  K = 64, a fixed start, a fixed
number of EM iterations (stop="mean", tol=0), so every run does the same
work.  Prints:

- time per EM iteration in one process, sums="ordered" and "blocked", on 1
  and 2 threads, and the ratios blocked / ordered;
- time per EM iteration on a LocalCluster of 2 single-threaded worker
  processes, and its ratio to one process on 2 threads;
- bytes moved per iteration (the model to each worker, the partial sums of
  every chunk back) and the peak resident memory of the client and of each
  worker;
- whether every run gave the same model (blocked runs bit for bit; ordered
  against blocked, the largest relative difference of the means).

    python benchmarks/dask_bench.py            # N = 2,000,000 (about 5 minutes on 2 cores)
    python benchmarks/dask_bench.py --quick    # N = 200,000
"""

from __future__ import annotations

import argparse
import json
import os
import pickle
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

D, K = 39, 64
CHUNK = 100_000  # vectors per Dask chunk (a multiple of 2048 is not needed)


def write_data(path: Path, n: int) -> None:
    """n vectors from a fixed 64-component mixture, written in pieces so that
    no process holds them all."""
    rng = np.random.default_rng([7, D, K])
    means = rng.normal(0.0, 3.75, (K, D))
    devs = rng.uniform(0.5, 1.5, (K, D))
    weights = rng.dirichlet(np.full(K, 4.0))
    out = np.lib.format.open_memmap(path, mode="w+", dtype=np.float32, shape=(n, D))
    for a in range(0, n, 250_000):
        b = min(a + 250_000, n)
        draw = np.random.default_rng([7, a])
        label = draw.choice(K, b - a, p=weights)
        out[a:b] = means[label] + devs[label] * draw.standard_normal((b - a, D))
    out.flush()
    del out


def peak_rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def start_model(path: Path):
    import vqgauss_tools as vt

    sample = np.array(np.load(path, mmap_mode="r")[::50], dtype=np.float64)
    with vt.threads(None):
        import warnings

        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return vt.GaussianMixture(K, init="kmeans++", random_state=0, max_iter=2).fit(sample).model_


def read(path: str, a: int, b: int) -> np.ndarray:
    return np.array(np.load(path, mmap_mode="r")[a:b])


def on_disk(path: Path, n: int):
    import dask
    import dask.array as da

    pieces = [
        da.from_delayed(dask.delayed(read)(str(path), a, min(a + CHUNK, n)), (min(a + CHUNK, n) - a, D), np.float32)
        for a in range(0, n, CHUNK)
    ]
    return da.concatenate(pieces)


def timed_em(X, start, iters: int, sums: str):
    import vqgauss_tools as vt

    t = time.perf_counter()
    r = vt.em(X, start, max_iter=iters, tol=0.0, sums=sums)
    return (time.perf_counter() - t) / r.n_iter, r


def in_process(path: Path, start, iters: int) -> dict:
    import vqgauss_tools as vt

    # In memory as a program holding its data would have them: float64
    # (each call still copies them into the native layout once).
    X = np.load(path).astype(np.float64)
    out, models = {}, {}
    for threads in (1, 2):
        with vt.threads(threads):
            for sums in ("ordered", "blocked"):
                out[f"{sums} {threads}t"], models[f"{sums} {threads}t"] = timed_em(X, start, iters, sums)
    same = vt.to_arrays(models["blocked 1t"].model)[1]
    out["blocked same bits 1t/2t"] = bool(
        np.array_equal(same, vt.to_arrays(models["blocked 2t"].model)[1])
    )
    ordered = vt.to_arrays(models["ordered 1t"].model)[1]
    rel = np.abs(same - ordered) / np.maximum(1e-300, np.abs(ordered))
    out["blocked vs ordered, max rel diff of means"] = float(np.max(rel))
    out["means"] = same.tolist()
    out["peak MB"] = peak_rss_mb()
    return out


def on_cluster(path: Path, n: int, start, iters: int) -> dict:
    """Runs in a process of its own, so that its peak memory is the client's."""
    from distributed import Client, LocalCluster

    import vqgauss_tools as vt
    from vqgauss_tools import _dask

    cluster_args = dict(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0", silence_logs=40)
    with LocalCluster(**cluster_args) as cluster, Client(cluster) as client:
        client.run(lambda: __import__("vqgauss_tools"))
        X = on_disk(path, n)
        per_iter, r = timed_em(X, start, iters, "blocked")
        # What one iteration moves: the model to each worker; each chunk's
        # partial sums back (merged in a tree on the workers, each merge
        # passing one set of sums on).
        chunk = read(str(path), 0, CHUNK)
        part = _dask._mixture_piece(chunk, start, 0, n, False)
        part_bytes = sum(a.nbytes for a in part[2:5])
        chunks = -(-n // CHUNK)
        model_bytes = len(pickle.dumps(start))
        workers = client.run(lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)
        return {
            "cluster 2x1": per_iter,
            "means": vt.to_arrays(r.model)[1].tolist(),
            "model bytes": model_bytes,
            "partial bytes per chunk": part_bytes,
            "chunks": chunks,
            "bytes per iteration": 2 * model_bytes + chunks * part_bytes,
            "client peak MB": peak_rss_mb(),
            "worker peak MB": sorted(workers.values()),
            "sums per set": int(len(part[1])),
            "parts per set": int(len(part[2])),
        }


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="N = 200,000")
    ap.add_argument("--cluster-part", nargs=3, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.cluster_part:
        path, n, iters = Path(args.cluster_part[0]), int(args.cluster_part[1]), int(args.cluster_part[2])
        with open(path.with_suffix(".start"), "rb") as f:
            start = pickle.load(f)
        print(json.dumps(on_cluster(path, n, start, iters)))
        return

    n = 200_000 if args.quick else 2_000_000
    iters = 2
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "frames.npy"
        t = time.perf_counter()
        write_data(path, n)
        size, took = path.stat().st_size / 1e6, time.perf_counter() - t
        print(f"data: {n} x {D} float32, {size:.0f} MB on disk, written in {took:.1f} s")
        start = start_model(path)
        with open(path.with_suffix(".start"), "wb") as f:
            pickle.dump(start, f)
        print(f"start: {start.Cls} components; {iters} EM iteration(s) per run")
        cl = subprocess.run(
            [sys.executable, __file__, "--cluster-part", str(path), str(n), str(iters)],
            check=True, capture_output=True, text=True, env=dict(os.environ),
        )
        c = json.loads(cl.stdout.strip().splitlines()[-1])
        p = in_process(path, start, iters)

    print()
    print("time per EM iteration (s)      1 thread   2 threads")
    print(f"  in-process, sums='ordered'  {p['ordered 1t']:8.2f}   {p['ordered 2t']:8.2f}")
    print(f"  in-process, sums='blocked'  {p['blocked 1t']:8.2f}   {p['blocked 2t']:8.2f}")
    r1, r2 = p["blocked 1t"] / p["ordered 1t"], p["blocked 2t"] / p["ordered 2t"]
    print(f"  ratio blocked / ordered     {r1:8.3f}   {r2:8.3f}")
    print(f"  LocalCluster, 2 workers x 1 thread: {c['cluster 2x1']:.2f} s; ratio to in-process blocked on 2 threads "
          f"{c['cluster 2x1'] / p['blocked 2t']:.3f}, to ordered on 2 threads {c['cluster 2x1'] / p['ordered 2t']:.3f}")
    print()
    print(f"same bits: blocked 1 vs 2 threads {p['blocked same bits 1t/2t']}; cluster vs in-process "
          f"{c['means'] == p['means']}; blocked vs ordered means differ by at most "
          f"{p['blocked vs ordered, max rel diff of means']:.2g} (relative)")
    print(f"bytes per iteration: model {c['model bytes']} B to each of 2 workers; partial sums "
          f"{c['partial bytes per chunk']} B per chunk x {c['chunks']} chunks ({c['sums per set']} sums in "
          f"{c['parts per set']} doubles); total {c['bytes per iteration'] / 1e6:.2f} MB")
    print(f"peak resident memory: client {c['client peak MB']:.0f} MB, workers "
          f"{', '.join(f'{w:.0f}' for w in c['worker peak MB'])} MB; in-process run {p['peak MB']:.0f} MB "
          f"(data as float32 plus its float64 copy)")


if __name__ == "__main__":
    main()
