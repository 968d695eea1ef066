"""How many kinds of wine?  A diagonal Gaussian mixture chosen by BIC.

The wine recognition data (178 wines, 13 chemical measurements, 3 cultivars)
ships with scikit-learn, so nothing is downloaded.  The measurements are
standardised and projected onto their first two principal axes: a diagonal
mixture assumes that the dimensions are uncorrelated within a component, and
the principal axes are uncorrelated, so its ellipses fit them and can be
drawn exactly.  The script fits vqgauss_tools.GaussianMixture and
scikit-learn's GaussianMixture (diagonal covariances) for 1 to 8 components,
prints both BIC tables and their times side by side, picks the number of
components by the lowest BIC, says how well the chosen mixture recovers the
cultivars, and draws the BIC curves and the components over the data.
"""

import argparse
import time
import warnings
from pathlib import Path

import numpy as np
from sklearn.datasets import load_wine
from sklearn.metrics import adjusted_rand_score
from sklearn.mixture import GaussianMixture as SkGaussianMixture

import vqgauss_tools

HERE = Path(__file__).resolve().parent


def as_sklearn(model, X):
    """The same mixture as a fitted scikit-learn GaussianMixture (diag)."""
    weights = np.exp(model.lnGaussPrb)
    gm = SkGaussianMixture(n_components=model.Cls, covariance_type="diag")
    gm.weights_ = weights / weights.sum()
    gm.means_ = np.array(model.Mean)
    gm.covariances_ = np.array(model.Var) ** 2
    gm.precisions_cholesky_ = 1.0 / np.array(model.Var)
    gm.converged_, gm.n_iter_, gm.lower_bound_ = True, 0, -np.inf
    gm.n_features_in_ = X.shape[1]
    return gm


def wine_on_principal_axes(axes):
    wine = load_wine()
    Z = (wine.data - wine.data.mean(0)) / wine.data.std(0)
    Z = Z - Z.mean(0)  # exactly centred, so the principal axes pass through 0
    _, _, vt = np.linalg.svd(Z, full_matrices=False)
    return Z @ vt[:axes].T, wine.target


def timed_fit(make, X, repeats=3):
    """(fitted estimator, best seconds of a few fits, warning texts)."""
    best = float("inf")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for _ in range(repeats):
            start = time.perf_counter()
            est = make().fit(X)
            best = min(best, time.perf_counter() - start)
    return est, best, sorted({str(w.message) for w in caught})


def sweep(X, ks):
    """Both libraries' fits for every k: lists of (estimator, BIC, seconds, notes)."""
    ours, theirs = [], []
    # One fit of each first, so that neither pays for first-call set-up in the table.
    vqgauss_tools.GaussianMixture(2).fit(X)
    SkGaussianMixture(2, covariance_type="diag", random_state=0).fit(X)
    for k in ks:
        est, s, notes = timed_fit(lambda: vqgauss_tools.GaussianMixture(k), X)
        ours.append((est, est.bic(X), s, notes))
        est, s, notes = timed_fit(lambda: SkGaussianMixture(k, covariance_type="diag", random_state=0), X)
        theirs.append((est, est.bic(X), s, notes))
    return ours, theirs


def print_table(ks, ours, theirs):
    print("\n        ---------- vqgauss_tools ----------   --------- scikit-learn ---------")
    print("        (time of one fit, the best of three)")
    print("   k    components      BIC   iter    ms         BIC   iter    ms")
    for k, (o, ob, os_, _), (t, tb, ts, _) in zip(ks, ours, theirs):
        print(f"  {k:2d}    {len(o.weights_):10d} {ob:8.2f} {o.n_iter_:6d} {os_ * 1e3:5.1f}"
              f"    {tb:8.2f} {t.n_iter_:6d} {ts * 1e3:5.1f}")
    total_o = sum(r[2] for r in ours)
    total_t = sum(r[2] for r in theirs)
    print(f"  all fits: vqgauss_tools {total_o * 1e3:.1f} ms, scikit-learn {total_t * 1e3:.1f} ms "
          f"({total_t / total_o:.1f}x)")
    for k, (_, _, _, notes) in zip(ks, ours):
        for note in notes:
            print(f"  note, vqgauss_tools at k={k}: {note}")


def draw(X, ks, ours, theirs, best_o, best_t, target, bic_png, components_png):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Ellipse

    fig, ax = plt.subplots(figsize=(6.4, 4.2))
    ax.plot(ks, [r[1] for r in ours], "o-", label="vqgauss_tools")
    ax.plot(ks, [r[1] for r in theirs], "s--", label="scikit-learn", alpha=0.8)
    ax.plot([ks[best_o]], [ours[best_o][1]], "o", ms=14, mfc="none", mec="C0")
    ax.plot([ks[best_t]], [theirs[best_t][1]], "s", ms=14, mfc="none", mec="C1")
    ax.set_xlabel("components asked for")
    ax.set_ylabel("BIC (lower is better)")
    ax.set_title("Wine on two principal axes: BIC of a diagonal mixture")
    ax.legend()
    fig.tight_layout()
    fig.savefig(bic_png, dpi=110)
    plt.close(fig)

    fig, panels = plt.subplots(1, 2, figsize=(11, 4.8), sharex=True, sharey=True)
    for ax, (est, _, _, _), name in zip(panels, (ours[best_o], theirs[best_t]), ("vqgauss_tools", "scikit-learn")):
        labels = est.predict(X)
        # A component takes the colour of the cultivar most of its wines
        # belong to, so that the two panels (and the markers) read alike.
        colour = [f"C{np.bincount(target[labels == j], minlength=3).argmax() if np.any(labels == j) else 3 + j}"
                  for j in range(len(est.weights_))]
        for c in range(3):
            sel = target == c
            ax.scatter(X[sel, 0], X[sel, 1], c=[colour[j] for j in labels[sel]], marker="o^s"[c], s=22,
                       edgecolors="none", alpha=0.8)
        deviations = np.sqrt(est.covariances_)
        for j, (mean, dev) in enumerate(zip(est.means_, deviations)):
            for n in (1, 2):
                ax.add_patch(Ellipse(mean, 2 * n * dev[0], 2 * n * dev[1], fill=False, color=colour[j],
                                     lw=1.5 if n == 1 else 0.8))
            ax.plot(*mean, "k+", ms=10)
        ari = adjusted_rand_score(target, labels)
        ax.set_title(f"{name}: {len(est.weights_)} components, ARI vs cultivars {ari:.2f}")
        ax.set_xlabel("first principal axis")
    for c in range(3):
        panels[1].scatter([], [], c="grey", marker="o^s"[c], label=f"cultivar {c + 1}")
    panels[1].legend(loc="lower right", fontsize=8)
    panels[0].set_ylabel("second principal axis")
    fig.text(0.5, 0.005, "colour: component; marker: cultivar; ellipses: 1 and 2 deviations", ha="center")
    fig.tight_layout(rect=(0, 0.03, 1, 1))
    fig.savefig(components_png, dpi=110)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--max-components", type=int, default=8)
    parser.add_argument("--axes", type=int, default=2,
                        help="principal axes to fit on (the pictures show the first two)")
    parser.add_argument("--out", default=str(HERE), help="folder for the PNG files")
    args = parser.parse_args()

    X, target = wine_on_principal_axes(args.axes)
    print(f"wine: {X.shape[0]} wines, 13 measurements standardised and projected onto "
          f"{X.shape[1]} principal axes; 3 cultivars")
    ks = list(range(1, args.max_components + 1))
    ours, theirs = sweep(X, ks)
    print_table(ks, ours, theirs)

    best_o = int(np.argmin([r[1] for r in ours]))
    best_t = int(np.argmin([r[1] for r in theirs]))
    chosen, theirs_chosen = ours[best_o][0], theirs[best_t][0]
    print(f"\nlowest BIC: vqgauss_tools at k={ks[best_o]}, scikit-learn at k={ks[best_t]}")
    print("  comp  weight        mean (axis 1, axis 2)    deviation (axis 1, axis 2)")
    for j, (w, m, c) in enumerate(zip(chosen.weights_, chosen.means_, chosen.covariances_)):
        s = np.sqrt(c)
        print(f"  {j:4d}  {w:6.3f}    ({m[0]:+6.3f}, {m[1]:+6.3f})          ({s[0]:5.3f}, {s[1]:5.3f})")
    print(f"  agreement with the cultivars (adjusted Rand index): vqgauss_tools "
          f"{adjusted_rand_score(target, chosen.predict(X)):.3f}, scikit-learn "
          f"{adjusted_rand_score(target, theirs_chosen.predict(X)):.3f}")
    print(f"  mean log-likelihood per wine: vqgauss_tools {chosen.score(X):.4f}, "
          f"scikit-learn {theirs_chosen.score(X):.4f}")
    # The same numbers from scikit-learn's own formulas, on vqgauss's model.
    same = as_sklearn(chosen.model_, X)
    print(f"  scikit-learn scoring vqgauss's model: BIC {same.bic(X):.2f} (vqgauss_tools says "
          f"{chosen.bic(X):.2f})")

    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print("\nmatplotlib is not installed: no pictures (pip install matplotlib)")
        return
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    bic_png, components_png = out / "wine_bic.png", out / "wine_components.png"
    draw(X, ks, ours, theirs, best_o, best_t, target, bic_png, components_png)
    print(f"\npictures:\n  {bic_png}\n  {components_png}")


if __name__ == "__main__":
    main()
