#!/usr/bin/env python3
"""How much rescoring each kind of bound leaves, on the codebook's own growth.

A replay of LindeBuzoGray_N on the real speech frames (speech.py) in NumPy:
the same splits, drops, roll-backs and stop test, with distances from the
Gram form (so a near tie may fall the other way and the replay's passes
differ from vqgauss's by a few per cent).  Beside it, each scheme below keeps
its bounds from pass to pass as the assignment would and counts the vectors
it would rescore (the bounds do not settle them) and the distances it would
compute for them:

  groups        per vector one bound per group of eight consecutive centre
                numbers, widened by the largest step of the group's centres;
                a rescored vector scores every group whose bound does not
                clear its own distance (eight distances a group)
  fresh copies  the same, and in the pass after a split's copies jump, the
                bounds of the groups that hold them worked out afresh for
                every vector those bounds fail (as vqgauss does)
  near groups   the same with groups of nearby centres (balanced bisection
                along the centres' principal axis, as Yinyang k-means forms
                them), formed afresh at every split
  per centre    one bound per centre (Elkan's), widened by that centre's own
                step only; a centre whose cluster kept its members did not
                move at all (its step is 0)
  swept         per centre, and every vector whose own centre moved has its
                own distance taken afresh before the test (as a sweep over
                the moved clusters' members would)

and the floor: the vectors whose label changes.

    .venv/bin/python benchmarks/bound_schemes.py --k 64 --every 4     # about a minute
    .venv/bin/python benchmarks/bound_schemes.py --k 256 --every 8    # about nine minutes

benchmarks/bound_schemes.txt holds its output for both.
"""

import argparse
import math
import os
import sys
import time

# The replay's matrix products are small and many: BLAS threads cost more
# than they give (twice the time on the 2-core machine).  Set before NumPy
# loads its BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from speech import load_frames  # noqa: E402

KMEAN_THRESH = 1e-4
MAXITERRATION = 200
MULT = 0.01
SLACK = 1e-6  # the replay's own rounding: a bound this close counts as failing
LANES = 8


class Replay:
    def __init__(self, X):
        self.X = X
        self.N, self.D = X.shape
        self.sq = (X * X).sum(1)
        self.rows = np.arange(self.N)

    def distances(self, C):
        d2 = self.sq[:, None] + (C * C).sum(1)[None, :] - 2 * self.X @ C.T
        return np.sqrt(np.maximum(d2, 0))


def matched_movement(old, new):
    """The stop test's greedy matching of the new centres to the old."""
    used = np.zeros(len(old), bool)
    total = 0.0
    for c in new:
        d = np.sqrt(((old - c) ** 2).sum(1))
        d[used] = np.inf
        j = int(np.argmin(d))
        used[j] = True
        total += d[j]
    return total


def near_groups(C):
    """Groups of LANES nearby centres: balanced bisection along the principal axis."""
    group = np.zeros(len(C), int)

    def split(idx, first):
        if len(idx) <= LANES:
            group[idx] = first
            return first + 1
        P = C[idx] - C[idx].mean(0)
        axis = np.linalg.svd(P, full_matrices=False)[2][0]
        order = idx[np.argsort(P @ axis)]
        half = (-(-len(idx) // LANES) // 2) * LANES
        return split(order[half:], split(order[:half], first))

    split(np.arange(len(C)), 0)
    return group


class GroupBounds:
    """One lower bound per group of centres, widened by the group's largest step."""

    def __init__(self, name, near, fresh_copies=False):
        self.name, self.near, self.fresh_copies = name, near, fresh_copies
        self.rescored = self.distances = self.own = 0
        self.copies, self.pass_in_run = [], 0

    def groups_for(self, C):
        return near_groups(C) if self.near else np.arange(len(C)) // LANES

    def least_per_group(self, dist, label, group, G):
        d = dist.copy()
        d[np.arange(len(d)), label] = np.inf
        out = np.full((len(d), G), np.inf)
        for g in range(G):
            cols = np.flatnonzero(group == g)
            if len(cols):
                out[:, g] = d[:, cols].min(1)
        return out

    def start(self, C, label, dist):
        self.group = self.groups_for(C)
        self.G = self.group.max() + 1
        self.upper = dist[np.arange(len(dist)), label].copy()
        self.lower = self.least_per_group(dist, label, self.group, self.G)

    def split(self, C, s, offset, label):
        # The copies lie within offset of centre s: a vector's bound for them
        # is its bound for s's group less the offset (0 for s's own members).
        K = len(C)
        base = np.where(label == s, 0.0, np.maximum(self.lower[:, self.group[s]] - offset, 0))
        old = self.group
        group = self.groups_for(C) if self.near else np.concatenate([old, [(K - 2) // LANES, (K - 1) // LANES]])
        G = group.max() + 1
        lower = np.full((len(label), G), np.inf)
        for c in range(K):
            bound = base if c >= K - 2 else self.lower[:, old[c]]
            lower[:, group[c]] = np.minimum(lower[:, group[c]], bound)
        self.group, self.G, self.lower = group, G, lower
        self.copies, self.pass_in_run = [K - 2, K - 1], 0

    def check(self, dist, label, new_label, forced):
        self.pass_in_run += 1
        if self.fresh_copies and self.pass_in_run == 2 and self.copies:
            failing = self.upper + SLACK >= self.lower.min(1)
            exact = self.least_per_group(dist[failing], label[failing], self.group, self.G)
            for g in sorted({int(self.group[c]) for c in self.copies}):
                self.lower[failing, g] = exact[:, g]
                self.distances += int(failing.sum()) * LANES
        fail = (self.upper + SLACK >= self.lower.min(1)) | forced
        rows = np.flatnonzero(fail)
        own = dist[rows, label[rows]]
        scored = self.lower[rows] < own[:, None] + SLACK
        self.rescored += len(rows)
        self.distances += len(rows) + int(scored.sum()) * LANES
        self.own += len(rows)
        exact = self.least_per_group(dist[rows], new_label[rows], self.group, self.G)
        moved = new_label[rows] != label[rows]
        lower = self.lower[rows]
        lower[scored] = exact[scored]
        lower[moved] = exact[moved]
        self.lower[rows] = lower
        self.upper[rows] = dist[rows, new_label[rows]]

    def move(self, keep, step, label):
        number = np.cumsum(keep) - 1
        self.copies = [int(number[c]) for c in self.copies if keep[c]]
        self.group = self.group[keep]
        widen = np.zeros(self.lower.shape[1])
        for g in range(len(widen)):
            members = self.group == g
            if members.any():
                widen[g] = step[members].max()
        self.lower = self.lower - widen[None, :]
        self.upper = self.upper + step[np.maximum(label, 0)]

    def state(self):
        return self.upper.copy(), self.lower.copy(), self.group.copy(), self.G, list(self.copies)

    def restore(self, saved):
        self.upper, self.lower, self.group, self.G, self.copies = saved


class CentreBounds:
    """One lower bound per centre, widened by that centre's own step."""

    def __init__(self, name, sweep):
        self.name, self.sweep = name, sweep
        self.rescored = self.distances = self.own = 0
        self.widened = 0  # bounds widened: every vector's bound for each moved centre

    def start(self, C, label, dist):
        self.upper = dist[np.arange(len(dist)), label].copy()
        self.exact = np.ones(len(dist), bool)  # the upper bound is the distance itself
        self.lower = dist.copy()

    def split(self, C, s, offset, label):
        base = np.where(label == s, 0.0, np.maximum(self.lower[:, s] - offset, 0))
        self.lower = np.hstack([self.lower, base[:, None], base[:, None]])

    def check(self, dist, label, new_label, forced):
        rows_all = np.arange(len(dist))
        own = dist[rows_all, label]
        if self.sweep:
            stale = ~self.exact
            self.distances += int(stale.sum())
            self.own += int(stale.sum())
            self.upper = np.where(stale, own, self.upper)
            self.exact[:] = True
        others = self.lower.copy()
        others[rows_all, label] = np.inf
        fail = (self.upper + SLACK >= others.min(1)) | forced
        rows = np.flatnonzero(fail)
        self.rescored += len(rows)
        if not self.sweep:
            self.distances += int((~self.exact[rows]).sum())
            self.own += int((~self.exact[rows]).sum())
        need = others[rows] < own[rows, None] + SLACK
        self.distances += int(need.sum())
        lower = self.lower[rows]
        lower[need] = dist[rows][need]
        moved = new_label[rows] != label[rows]
        lower[moved] = dist[rows][moved]
        self.lower[rows] = lower
        self.upper[rows] = dist[rows, new_label[rows]]
        self.exact[rows] = True

    def move(self, keep, step, label):
        self.widened += len(label) * int((step > 0).sum())
        self.lower = self.lower[:, keep] - step[None, :]
        own = step[np.maximum(label, 0)]
        self.upper = self.upper + own
        self.exact &= own == 0

    def state(self):
        return self.upper.copy(), self.lower.copy(), self.exact.copy()

    def restore(self, saved):
        self.upper, self.lower, self.exact = saved


def k_means(R, C, label, schemes, counts):
    """One k-means run of the splitting driver, each scheme following it."""
    passes = 0
    forced = np.zeros(R.N, bool)
    while True:
        K = len(C)
        dist = R.distances(C)
        new_label = np.argmin(dist, 1)
        for s in schemes:
            s.check(dist, label, new_label, forced)
        moved = new_label != label
        counts["passes"] += 1
        counts["moved"] += int(moved.sum())
        members = np.bincount(new_label, minlength=K)
        sums = np.zeros((K, R.D))
        np.add.at(sums, new_label, R.X)
        keep = members >= int(R.N * 0.1 / K)
        changed = (np.bincount(label[moved], minlength=K) + np.bincount(new_label[moved], minlength=K)) > 0
        new_C = sums[keep] / members[keep][:, None]
        step = np.sqrt(((new_C - C[keep]) ** 2).sum(1))
        exact_step = np.where(changed[keep], step + 1e-9, 0.0)
        movement = matched_movement(C, new_C)
        number = -np.ones(K, int)
        number[keep] = np.arange(keep.sum())
        label = number[new_label]
        forced = label < 0  # members of a dropped centre: rescored next pass
        for s in schemes:
            s.move(keep, exact_step if isinstance(s, CentreBounds) else step + 1e-9, label)
            s.upper[forced] = np.inf
        label = np.where(forced, 0, label)
        C = new_C
        passes += 1
        if not (movement > KMEAN_THRESH and passes < MAXITERRATION):
            return C, label


def spread(R, C, label):
    var = np.zeros((len(C), R.D))
    for c in range(len(C)):
        x = R.X[label == c]
        var[c] = (x * x).mean(0) - x.mean(0) ** 2
    return var


def grow(R, K, schemes):
    counts = dict(passes=0, moved=0)
    mean, var = R.X.mean(0), R.X.var(0)
    j = int(np.argmax(var))
    C = np.stack([mean, mean])
    C[0, j] += math.sqrt(var[j]) * MULT
    C[1, j] -= math.sqrt(var[j]) * MULT
    dist = R.distances(C)
    label = np.argmin(dist, 1)
    for s in schemes:
        s.start(C, label, dist)
    C, label = k_means(R, C, label, schemes, counts)
    tried = set()
    while len(C) < K:
        var = spread(R, C, label)
        widest = [(-var[c].max(), c) for c in range(len(C)) if c not in tried]
        if not widest:
            break
        s_c = min(widest)[1]
        comp = int(np.argmax(var[s_c]))
        offset = math.sqrt(var[s_c, comp]) * MULT
        up, down = C[s_c].copy(), C[s_c].copy()
        up[comp] += offset
        down[comp] -= offset
        split = np.vstack([C, up, down])
        saved = [s.state() for s in schemes]
        for s in schemes:
            s.split(split, s_c, offset, label)
        new_C, new_label = k_means(R, split, label.copy(), schemes, counts)
        if len(new_C) > len(C):
            C, label = new_C, new_label
            tried = set()
        else:
            tried.add(s_c)
            for s, state in zip(schemes, saved):
                s.restore(state)
    return counts


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--k", type=int, default=64)
    ap.add_argument("--every", type=int, default=4, help="take every n-th frame")
    args = ap.parse_args()
    X = np.ascontiguousarray(load_frames()[:: args.every])
    R = Replay(X)
    schemes = [
        GroupBounds("groups", near=False),
        GroupBounds("fresh copies", near=False, fresh_copies=True),
        GroupBounds("near groups", near=True),
        CentreBounds("per centre", sweep=False),
        CentreBounds("swept", sweep=True),
    ]
    t0 = time.perf_counter()
    counts = grow(R, args.k, schemes)
    print(f"# {R.N} x {R.D} real frames (every {args.every}), K = {args.k}: {counts['passes']} passes, "
          f"{counts['moved']} moves (the floor), replayed in {time.perf_counter() - t0:.0f} s")
    print("| scheme | vectors rescored | per pass | / floor | distances | of them own | per pass |")
    print("|---|---|---|---|---|---|---|")
    for s in schemes:
        print(f"| {s.name} | {s.rescored / 1e6:.2f} M | {s.rescored / counts['passes']:.0f} | "
              f"{s.rescored / max(counts['moved'], 1):.0f} | {s.distances / 1e6:.1f} M | {s.own / 1e6:.1f} M | "
              f"{s.distances / counts['passes']:.0f} |")
    for s in schemes:
        if isinstance(s, CentreBounds):
            print(f"# {s.name}: {s.widened / 1e6:.0f} M per-centre bounds widened "
                  f"({s.widened / counts['passes'] / R.N:.1f} moved centres a pass)")


if __name__ == "__main__":
    main()
