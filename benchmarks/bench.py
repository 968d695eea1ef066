#!/usr/bin/env python3
"""vqgauss against scikit-learn on the same work, on one core.

Three measurements, each on scikit-learn's bundled data sets (iris, wine,
digits without its constant pixels) and on synthetic Gaussian blobs:

1. k-means: TLindeBuzoGray.K_MeanGeneral against sklearn KMeans (Lloyd) from
   the same starting centres, sklearn running exactly as many iterations as
   vqgauss makes passes.
2. EM: TGaussianMixture.EM_Alg against sklearn GaussianMixture(diag) started
   from the same codebook and run for the same number of iterations, plus
   sklearn's own default fit end to end, with the average log-likelihood per
   vector of every model (all evaluated by sklearn) as a quality check.
3. The cost of handing a data set to vqgauss: list building, the conversion
   of the list into native vectors, and Likelihood on models of 0, 1 and K
   components against sklearn's score_samples on the same models.

The pass and iteration counts of vqgauss are not exposed, so the script
replays the two loops in NumPy (same update, same stop rule) and checks that
the replay ends on vqgauss's own result before using its count.

Ratios are sklearn time / vqgauss time: above 1 means vqgauss is faster.
Timings are the best of several repetitions (the k-means table also gives the
ratio of the medians).

    .venv/bin/python benchmarks/bench.py            # about 1.5-2 minutes
    .venv/bin/python benchmarks/bench.py --quick    # about 20 seconds
"""

import os

# One core for everything: the thread pools read these when they load.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS",
             "VECLIB_MAXIMUM_THREADS", "NUMEXPR_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse  # noqa: E402
import math  # noqa: E402
import platform  # noqa: E402
import statistics  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402
import sklearn  # noqa: E402
from scipy.special import logsumexp  # noqa: E402
from sklearn.cluster import KMeans, kmeans_plusplus  # noqa: E402
from sklearn.datasets import load_digits, load_iris, load_wine, make_blobs  # noqa: E402
from sklearn.exceptions import ConvergenceWarning  # noqa: E402
from sklearn.mixture import GaussianMixture  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

import vqgauss  # noqa: E402

KMEAN_THRESH = 1e-4   # k-means stops once the centres move by no more than this
EM_THRESH = 1e-4      # EM stops once the data score gains no more than this
MAXITERRATION = 200   # pass / iteration limit of both loops
DEV_FLOOR = 1e-7      # EM drops a component whose deviation falls to this
LSMALL = -5e9         # floor of the log domain


# --------------------------------------------------------------------------
# Timing


def measure(fn, repeat, min_time=0.05, budget=None):
    """Best and median seconds per call of fn(), and the first call's result.

    The first call is the warm-up (and supplies the result); each of the
    `repeat` samples then runs fn enough times to last about min_time.  With
    a budget (seconds) the number of samples shrinks for slow calls.
    """
    t0 = time.perf_counter()
    result = fn()
    first = time.perf_counter() - t0
    loops = max(1, int(math.ceil(min_time / max(first, 1e-9))))
    if budget is not None and first > 0:
        repeat = max(1, min(repeat, int(budget / (first * loops))))
    samples = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(loops):
            fn()
        samples.append((time.perf_counter() - t0) / loops)
    return min(samples), statistics.median(samples), result


def measure_pair(f, g, repeat, min_time=0.05, budget=None):
    """Best seconds per call of f() and of g(), timed alternately so that a
    slow spell of the machine hits both; their first results; the number of
    samples of each (the warm-up calls count as one when a call is slow)."""
    t0 = time.perf_counter()
    rf = f()
    t1 = time.perf_counter()
    rg = g()
    t2 = time.perf_counter()
    first = (t1 - t0) + (t2 - t1)
    loops = max(1, int(math.ceil(min_time / max(min(t1 - t0, t2 - t1), 1e-9))))
    if budget is not None:
        repeat = max(1, min(repeat, int(budget / (first * loops))))
    sf, sg = ([t1 - t0], [t2 - t1]) if loops == 1 else ([], [])
    for _ in range(repeat):
        for fn, out in ((f, sf), (g, sg)):
            t0 = time.perf_counter()
            for _ in range(loops):
                fn()
            out.append((time.perf_counter() - t0) / loops)
    return min(sf), min(sg), rf, rg, len(sf)


def fmt_t(sec):
    if sec is None or not math.isfinite(sec):
        return "-"
    if sec < 1e-3:
        return f"{sec * 1e6:.0f}us"
    if sec < 1:
        return f"{sec * 1e3:.1f}ms"
    return f"{sec:.2f}s"


def fmt_r(x):
    return "-" if x is None or not math.isfinite(x) else f"{x:.2f}x"


def table(title, header, rows, notes=()):
    cols = list(zip(*([header] + rows)))
    width = [max(len(str(c)) for c in col) for col in cols]
    line = "  ".join("-" * w for w in width)
    print(f"\n{title}")
    print("  ".join(str(h).rjust(w) for h, w in zip(header, width)))
    print(line)
    for r in rows:
        print("  ".join(str(c).rjust(w) for c, w in zip(r, width)))
    for n in notes:
        print(f"  {n}")
    sys.stdout.flush()


# --------------------------------------------------------------------------
# Data


def datasets(n_blobs, n_normal, d_normal):
    digits = load_digits().data
    digits = digits[:, digits.std(axis=0) > 0]  # 3 pixels are 0 in every image
    d = {
        "iris": load_iris().data,
        "wine": load_wine().data,
        "digits": digits,
    }
    for D, centres in ((2, 8), (16, 16), (16, 64)):
        X, _ = make_blobs(n_samples=n_blobs, n_features=D, centers=centres, random_state=0)
        d[f"blobs{D}x{centres}"] = X
    # One Gaussian, no cluster structure: EM_Alg runs many iterations on it.
    d[f"normal{d_normal}"] = np.random.default_rng(0).standard_normal((n_normal, d_normal))
    return {k: np.ascontiguousarray(v, dtype=np.float64) for k, v in d.items()}


def model_from_centres(C):
    m = vqgauss.RModelStage()
    m.Cls = len(C)
    m.Mean = np.asarray(C).tolist()
    return m


def mixture_arrays(model):
    w = np.exp(np.asarray(model.lnGaussPrb, dtype=float))
    return w, np.asarray(model.Mean, dtype=float), np.asarray(model.Var, dtype=float), \
        np.asarray(model.lnVar, dtype=float)


def to_sklearn(model):
    """A fitted sklearn GaussianMixture holding a vqgauss mixture."""
    w, m, s, _ = mixture_arrays(model)
    g = GaussianMixture(n_components=model.Cls, covariance_type="diag")
    g.weights_ = w / w.sum()
    g.means_ = m
    g.covariances_ = s ** 2
    g.precisions_ = 1.0 / s ** 2
    g.precisions_cholesky_ = 1.0 / s
    g.converged_, g.n_iter_, g.lower_bound_ = True, 0, -np.inf
    g.n_features_in_ = m.shape[1]
    return g


# --------------------------------------------------------------------------
# Replays of the two vqgauss loops, to learn how many passes they make


def nearest(X, C, chunk=1 << 21):
    """Index of the first nearest centre of every vector (exact distances)."""
    rows = max(1, chunk // max(1, C.size))
    out = np.empty(len(X), dtype=np.intp)
    for i in range(0, len(X), rows):
        diff = X[i:i + rows, None, :] - C[None, :, :]
        out[i:i + rows] = np.argmin(np.sqrt(np.einsum("nkd,nkd->nk", diff, diff)), axis=1)
    return out


def centres_distance(old, new):
    """Movement of the centres: each new centre, in order, matched greedily to
    the nearest old one not yet matched."""
    dist = np.sqrt(((new[:, None, :] - old[None, :, :]) ** 2).sum(-1))
    free = np.ones(len(old), dtype=bool)
    total = 0.0
    for i in range(len(new)):
        d = np.where(free, dist[i], np.inf)
        j = int(np.argmin(d))
        if not np.isfinite(d[j]):
            total += 1e20
            continue
        free[j] = False
        total += d[j]
    return total


def replay_kmeans(X, C0):
    """(passes, final centres, clusters dropped on the way)."""
    N, D = X.shape
    C = np.array(C0, dtype=float)
    dropped = 0
    for it in range(1, MAXITERRATION + 1):
        K = len(C)
        lab = nearest(X, C)
        cnt = np.bincount(lab, minlength=K)
        sums = np.zeros((K, D))
        np.add.at(sums, lab, X)
        keep = (cnt > 0) & (cnt >= int(N * 0.1 / K))
        dropped += int((~keep).sum())
        new = sums[keep] / cnt[keep, None]
        move = centres_distance(C, new)
        C = new
        if not move > KMEAN_THRESH:
            break
    return it, C, dropped


def replay_em(X, start):
    """Replay of EM_Alg's loop from its starting codebook.

    Returns (iterations, list of the means after every iteration, final
    component count, components dropped).  Posteriors use an exact
    log-sum-exp where vqgauss uses its single-precision log-addition, so the
    count is checked against vqgauss's result by the caller.
    """
    N, D = X.shape
    w, m, s, ls = mixture_arrays(start)
    lw = np.log(w)
    ok = (s > DEV_FLOOR).all(axis=1)  # collapsed components go before the first E-step
    lw, m, s, ls = lw[ok], m[ok], s[ok], ls[ok]
    dropped = int((~ok).sum())
    X2 = X * X
    lh, StopIt, rcs = -1000.0, 100.0, 0
    history = []
    while True:
        K = len(m)
        if K == 0:
            break
        p = 1.0 / (s * s)
        # lw_j - sum_k (ls_jk + (x_k - m_jk)^2 / (2 s_jk^2))
        L = lw - ls.sum(1) - 0.5 * (X2 @ p.T - 2.0 * (X @ (m * p).T) + (m * m * p).sum(1))
        mix = logsumexp(L, axis=1)
        g = np.exp(L - mix[:, None])
        tot = g.sum(0)
        nm = (g.T @ X) / tot[:, None]
        with np.errstate(invalid="ignore", divide="ignore"):
            ns = np.sqrt((g.T @ X2) / tot[:, None] - nm * nm)
        keep = (ns > DEV_FLOOR).all(axis=1)
        if keep.all():
            Oldlh, lh = lh, float(logsumexp(np.append(mix, LSMALL)))
            StopIt = lh - Oldlh
        else:
            StopIt = 100.0
            dropped += int((~keep).sum())
        lw, m, s = np.log(tot[keep] / N), nm[keep], ns[keep]
        ls = np.log(s)
        history.append(m)
        rcs += 1
        if not (StopIt > EM_THRESH and rcs < MAXITERRATION):
            break
    return rcs, history, len(m), dropped


# --------------------------------------------------------------------------
# 1. k-means


def kmeans_case(name, X, K, reps, budget):
    L = X.tolist()
    lbg = vqgauss.TLindeBuzoGray()
    # k-means++ starts; the first seed from which vqgauss keeps all K
    # clusters, so that both sides run the same Lloyd iterations.
    for seed in range(10):
        C0, _ = kmeans_plusplus(X, K, random_state=seed)
        start = model_from_centres(C0)
        res = lbg.K_MeanGeneral(L, start)
        if res.Cls == K:
            break
    passes, rC, _ = replay_kmeans(X, C0)
    vqC = np.asarray(res.Mean)
    replay_ok = len(rC) == len(vqC) and np.allclose(rC, vqC, rtol=0, atol=1e-9 * (1 + np.abs(X).max()))

    conv = vqgauss.RModelStage()
    t_conv, _, _ = measure(lambda: setattr(conv, "Mean", L), reps)
    t_vq, m_vq, _ = measure(lambda: lbg.K_MeanGeneral(L, start), reps, budget=budget)

    km_conv = KMeans(K, init=C0, n_init=1, algorithm="lloyd", tol=0, max_iter=300).fit(X)
    same = res.Cls == K and np.allclose(km_conv.cluster_centers_, vqC, rtol=0,
                                        atol=1e-6 * (1 + np.abs(X).max()))

    def sk(iters):
        return lambda: KMeans(K, init=C0, n_init=1, algorithm="lloyd", tol=0, max_iter=iters).fit(X)

    t_sk, m_sk, _ = measure(sk(passes), reps, budget=budget)
    # sklearn's marginal cost of one iteration, without its fixed per-call
    # work: runs of 1 and passes-1 iterations both end unconverged and so do
    # the same extra labelling pass.
    marg = None
    if passes >= 4:
        t_a, _, _ = measure(sk(1), reps, budget=budget)
        t_b, _, _ = measure(sk(passes - 1), reps, budget=budget)
        marg = max(t_b - t_a, 0.0) / (passes - 2)
    per_vq = max(t_vq - t_conv, 1e-12) / passes
    return [
        name, f"{len(X)}x{X.shape[1]}", K, passes, km_conv.n_iter_,
        "yes" if (same and replay_ok) else ("no-drop" if res.Cls != K else "no"),
        fmt_t(t_vq), fmt_t(t_sk), f"{fmt_r(t_sk / t_vq)} ({fmt_r(m_sk / m_vq)})",
        fmt_t(per_vq), fmt_t(t_sk / passes), fmt_r(t_sk / passes / per_vq),
        fmt_t(marg), fmt_r(marg / per_vq if marg else None),
    ]


# --------------------------------------------------------------------------
# 2. EM


def same_start_params(start):
    """sklearn's initial weights, means and precisions for a vqgauss codebook,
    without the components that EM_Alg drops before its first E-step."""
    w, m, s, _ = mixture_arrays(start)
    ok = (s > DEV_FLOOR).all(axis=1)
    w, m, s = w[ok], m[ok], s[ok]
    return dict(n_components=len(m), weights_init=w / w.sum(), means_init=m, precisions_init=1.0 / s ** 2)


def sk_same_start(X, params, iters, reg):
    return GaussianMixture(covariance_type="diag", tol=0, max_iter=iters, reg_covar=reg, **params).fit(X)


def em_case(name, X, n, reps, budget):
    L = X.tolist()
    gm, lbg = vqgauss.TGaussianMixture(), vqgauss.TLindeBuzoGray()

    try:
        t_em, t_lbg, model, start, samples = measure_pair(
            lambda: gm.EM_Alg(L, n), lambda: lbg.LindeBuzoGray_N(L, n), reps, budget=2 * budget)
    except ValueError as e:  # e.g. a dimension without spread in some cluster
        print(f"  (EM on {name} with {n} components: {e})")
        return None
    if not start.Flag:
        print(f"  (EM on {name} with {n} components refused: too few vectors)")
        return None
    iters, history, k_end, _ = replay_em(X, start)
    # When EM settles in one step its iterates coincide, so the check is that
    # the replay ends on vqgauss's result, not which iterate is closest to it.
    vqM = np.asarray(model.Mean)
    gaps = [np.abs(h - vqM).max() if h.shape == vqM.shape else np.inf for h in history]
    agree = k_end == model.Cls and bool(history) and gaps[iters - 1] <= 1e-6 * (1 + np.abs(X).max())

    params = same_start_params(start)
    for reg in (0.0, 1e-10, 1e-6):  # no regularisation unless sklearn needs it
        try:
            g_same = sk_same_start(X, params, iters, reg)
            break
        except ValueError:
            continue
    t_same, _, _ = measure(lambda: sk_same_start(X, params, iters, reg), reps, budget=budget)
    marg = None
    if iters >= 3:
        t_one, _, _ = measure(lambda: sk_same_start(X, params, 1, reg), reps, budget=budget)
        marg = max(t_same - t_one, 0.0) / (iters - 1)

    def sk_default():
        return GaussianMixture(n, covariance_type="diag", random_state=0).fit(X)

    t_def, _, g_def = measure(sk_default, reps, budget=budget)

    # The EM iterations alone: EM_Alg less its starting codebook.  When the
    # codebook is nearly all of the call, or too few samples could be taken,
    # the difference is lost in the noise.
    part = t_em - t_lbg
    em_only = part if part > 0.1 * t_em and (samples >= 3 or part > 0.3 * t_em) else None
    per_vq = em_only / iters if em_only else None
    q_vq, q_same, q_def = to_sklearn(model).score(X), g_same.score(X), g_def.score(X)
    row_time = [
        name, f"{len(X)}x{X.shape[1]}", n, f"{start.Cls}->{model.Cls}", iters if agree else f"{iters}?",
        fmt_t(t_em), fmt_t(t_lbg), fmt_t(em_only) if em_only else "noise", fmt_t(per_vq),
        fmt_t(t_same), fmt_r(t_same / em_only if em_only else None),
        fmt_t(marg), fmt_r(marg / per_vq if marg and per_vq else None),
        f"{fmt_t(t_def)} ({g_def.n_iter_})", fmt_r(t_def / t_em),
    ]
    row_q = [name, f"{model.Cls}/{g_def.n_components}", f"{q_vq:.4f}", f"{q_same:.4f}", f"{q_def:.4f}",
             f"{q_vq - q_def:+.4f}", f"{reg:g}"]
    return row_time, row_q, model


# --------------------------------------------------------------------------
# 3. The Python -> C++ boundary


def boundary_case(name, X, model, reps):
    L = X.tolist()
    gm = vqgauss.TGaussianMixture()
    t_list, _, _ = measure(X.tolist, reps)
    holder = vqgauss.RModelStage()
    t_conv, _, _ = measure(lambda: setattr(holder, "Mean", L), reps)

    empty = vqgauss.RModelStage()
    empty.Cls = 0
    one = vqgauss.RModelStage()
    one.Cls = 1
    mu, sd = X.mean(0), X.std(0)
    one.lnGaussPrb, one.Mean, one.Var, one.lnVar = [0.0], [mu.tolist()], [sd.tolist()], [np.log(sd).tolist()]

    t0, _, _ = measure(lambda: gm.Likelihood(L, empty), reps)
    t1, _, _ = measure(lambda: gm.Likelihood(L, one), reps)
    tk, _, _ = measure(lambda: gm.Likelihood(L, model), reps)
    # The same data handed over as the float64 array itself, where accepted.
    try:
        t1a, _, _ = measure(lambda: gm.Likelihood(X, one), reps)
    except TypeError:
        t1a = None
    s1, sk_one = to_sklearn(one), to_sklearn(model)
    u1, _, _ = measure(lambda: s1.score_samples(X), reps)
    uk, _, _ = measure(lambda: sk_one.score_samples(X), reps)
    return [
        name, f"{len(X)}x{X.shape[1]}", fmt_t(t_list), fmt_t(t_conv), fmt_t(t0),
        fmt_t(t1), f"{100 * t_conv / t1:.0f}%", fmt_t(t1a), fmt_t(u1), fmt_r(u1 / t1),
        fmt_r(u1 / t1a if t1a else None), f"{model.Cls}", fmt_t(tk), fmt_t(uk), fmt_r(uk / tk),
    ]


# --------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="smaller data, fewer cases and repetitions (~20 s)")
    ap.add_argument("--reps", type=int, default=None, help="timed samples per measurement (default 5, quick 3)")
    ap.add_argument("--n", type=int, default=None, help="vectors per blob data set (default 20000, quick 5000)")
    ap.add_argument("--only", choices=("kmeans", "em", "boundary"), action="append",
                    help="run only this section (may be repeated)")
    args = ap.parse_args()
    only = set(args.only or ("kmeans", "em", "boundary"))
    quick = args.quick
    reps = args.reps or (3 if quick else 5)
    n_blobs = args.n or (5000 if quick else 20000)
    budget = 1.0 if quick else 4.0  # seconds of repeated timing per slow measurement

    warnings.filterwarnings("ignore", category=ConvergenceWarning)
    t_start = time.perf_counter()
    normal = "normal8" if quick else "normal16"
    data = datasets(n_blobs, 2000 if quick else 5000, 8 if quick else 16)
    print(f"vqgauss vs scikit-learn {sklearn.__version__} (numpy {np.__version__}), "
          f"Python {platform.python_version()}, {platform.machine()}, one thread"
          f"{', quick' if quick else ''}; best of {reps} (median ratio shown where noted)")
    built = time.strftime("%Y-%m-%d %H:%M", time.localtime(os.path.getmtime(vqgauss.__file__)))
    print(f"vqgauss from {vqgauss.__file__} (built {built})")
    print("ratio = sklearn time / vqgauss time: above 1 means vqgauss is faster")

    with threadpool_limits(limits=1):
        km_cases = [("iris", 8), ("wine", 8), ("digits", 16), ("digits", 64),
                    ("blobs2x8", 8), ("blobs16x16", 16), ("blobs16x64", 64)]
        em_cases = [("iris", 4), ("wine", 8), ("blobs2x8", 8), ("blobs16x16", 16), ("blobs16x64", 64),
                    (normal, 8 if quick else 16)]
        if quick:
            km_cases = [c for c in km_cases if c != ("digits", 16)]
            em_cases = [c for c in em_cases if c[1] != 64]

        if "kmeans" in only:
            rows = [kmeans_case(d, data[d], K, reps, budget) for d, K in km_cases]
            table(
                "1. k-means from the same k-means++ centres"
                " (K_MeanGeneral vs KMeans lloyd, tol=0, max_iter=passes)",
                ["data", "NxD", "K", "passes", "sk conv", "same", "vq call", "sk call", "ratio (median)",
                 "vq/pass", "sk/pass", "ratio/pass", "sk marg/iter", "ratio"],
                rows,
                ["passes: vqgauss's pass count (replayed); sk conv: iterations of sklearn run to convergence from"
                 " the same start",
                 "same: the replay and sklearn's converged run both end on vqgauss's centres, no cluster dropped",
                 "vq call includes converting the data list; vq/pass excludes it; sk/pass = sk call / passes",
                 "sk marg/iter: sklearn's cost of one more iteration, without its fixed per-call work"
                 " (runs of 1 and passes-1 iterations); last ratio = that / vq/pass"],
            )

        em_rows, q_rows, models = [], [], {}
        for d, n in em_cases if "em" in only else ():
            r = em_case(d, data[d], n, reps, budget)
            if r is None:
                continue
            em_rows.append(r[0])
            q_rows.append(r[1])
            models[d] = r[2]
        if em_rows:
            table(
                "2. EM, diagonal covariances (EM_Alg vs GaussianMixture from the same codebook, same iterations)",
                ["data", "NxD", "n", "K", "iters", "EM_Alg", "LBG init", "EM part", "vq/iter", "sk same",
                 "ratio", "sk/iter", "ratio/iter", "sk default (iters)", "ratio"],
                em_rows,
                ["K: components of the starting codebook -> of the result; iters: EM_Alg's iterations"
                 " (replayed; '?' = the replay did not end on vqgauss's model)",
                 "EM part = EM_Alg - LBG init (LindeBuzoGray_N timed alternately with it); 'noise': under 10%"
                 " of the call (30% with fewer than 3 samples)",
                 "sk same: GaussianMixture(diag, weights/means/precisions_init from the codebook, tol=0,"
                 " max_iter=iters); ratio = sk same / EM part",
                 "sk/iter: sklearn's marginal cost of one iteration (runs of iters and 1 iterations)",
                 "sk default: GaussianMixture(n, 'diag').fit (k-means init, tol=1e-3, its own iterations);"
                 " ratio against the whole EM_Alg call"],
            )
            table(
                "   Quality: average log-likelihood per vector, every model scored by sklearn (higher is better)",
                ["data", "K vq/sk", "vqgauss", "sk same start", "sk default", "vq - default", "sk reg_covar"],
                q_rows,
                ["sk same start should equal vqgauss: same start, same iterations, same updates"],
            )

        if "boundary" in only:
            b_rows = []
            for d, n in (("wine", 8), ("blobs16x16", 16), ("blobs16x64", 16 if quick else 64)):
                L = data[d].tolist()
                model = models.get(d) or vqgauss.TGaussianMixture().EM_Alg(L, n)
                b_rows.append(boundary_case(d, data[d], model, reps))
            table(
                "3. Python -> C++ boundary and Likelihood (vs sklearn score_samples on the same model)",
                ["data", "NxD", "X.tolist", "convert", "Lik K=0", "Lik K=1", "conv share", "K=1 array",
                 "sk K=1", "ratio", "ratio arr", "K", "Lik K", "sk K", "ratio"],
                b_rows,
                ["convert: the list of lists into native vectors alone (assigning it to RModelStage.Mean)",
                 "Lik K=0: Likelihood on an empty model: conversion + input checks + one log-add per vector",
                 "conv share: convert / Lik K=1; X.tolist is not part of any vqgauss call",
                 "K=1 array: Likelihood given the float64 array X instead of the list ('-': not accepted);"
                 " ratio arr = sk K=1 / that",
                 "Lik K / sk K: the EM model of section 2 (vqgauss also log-adds the vectors' densities,"
                 " sklearn returns them per vector)"],
            )
    print(f"\ntotal {time.perf_counter() - t_start:.0f}s")


if __name__ == "__main__":
    main()
