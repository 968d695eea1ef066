"""Train a diagonal Gaussian mixture on the wine recognition data.

The data (178 wines, 13 chemical measurements, 3 cultivars) ships with
scikit-learn, so nothing is downloaded.  The measurements are standardised,
vqgauss grows a codebook by Linde-Buzo-Gray splitting and trains a mixture
from it by EM; the script prints the components, how well they recover the
cultivars and the model's score next to scikit-learn's own fit, and saves a
picture of the components on the first two principal axes.
"""

import argparse
import math
import time
from pathlib import Path

import numpy as np
from sklearn.datasets import load_wine
from sklearn.metrics import adjusted_rand_score
from sklearn.mixture import GaussianMixture

import vqgauss


def as_sklearn(model, X):
    """The same mixture as a fitted scikit-learn GaussianMixture (diag)."""
    weights = np.exp(model.lnGaussPrb)
    gm = GaussianMixture(n_components=model.Cls, covariance_type="diag")
    gm.weights_ = weights / weights.sum()
    gm.means_ = np.array(model.Mean)
    gm.covariances_ = np.array(model.Var) ** 2
    gm.precisions_cholesky_ = 1.0 / np.array(model.Var)
    gm.converged_, gm.n_iter_, gm.lower_bound_ = True, 0, -np.inf
    gm.n_features_in_ = X.shape[1]
    return gm


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-k", "--components", type=int, default=3)
    parser.add_argument("--picture", default="examples/wine_mixture.png")
    args = parser.parse_args()

    wine = load_wine()
    X = (wine.data - wine.data.mean(0)) / wine.data.std(0)
    data = X.tolist()
    names = wine.feature_names
    print(f"wine: {len(data)} vectors of {len(data[0])} measurements, {len(wine.target_names)} cultivars")

    mixture = vqgauss.TGaussianMixture()
    start = time.perf_counter()
    model = mixture.EM_Alg(data, args.components)
    seconds = time.perf_counter() - start
    if not model.Flag:
        raise SystemExit("too few vectors for that many components")
    score = mixture.Likelihood(data, model)

    print(f"\nvqgauss: {model.Cls} components in {seconds * 1e3:.1f} ms; "
          f"score (ln of the summed densities, without the 2 pi term) {score:.4f}")
    shown = [names.index(n) for n in ("alcohol", "flavanoids", "color_intensity", "proline")]
    print("  comp  weight  " + "  ".join(f"{names[i][:12]:>12}" for i in shown) + "   (mean +- deviation, standardised)")
    for j in range(model.Cls):
        cells = "  ".join(f"{model.Mean[j][i]:+5.2f}+-{model.Var[j][i]:4.2f}" for i in shown)
        print(f"  {j:4d}  {math.exp(model.lnGaussPrb[j]):6.3f}  {cells}")

    ours = as_sklearn(model, X)
    labels = ours.predict(X)
    start = time.perf_counter()
    theirs = GaussianMixture(args.components, covariance_type="diag", random_state=0).fit(X)
    sk_seconds = time.perf_counter() - start
    print("\n                      vqgauss   scikit-learn")
    print(f"  log-likelihood/vec  {ours.score(X):8.4f}   {theirs.score(X):8.4f}")
    print(f"  ARI vs cultivars    {adjusted_rand_score(wine.target, labels):8.4f}   "
          f"{adjusted_rand_score(wine.target, theirs.predict(X)):8.4f}")
    print(f"  time (ms)           {seconds * 1e3:8.1f}   {sk_seconds * 1e3:8.1f}")

    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    # Principal axes of the standardised data, to draw 13 dimensions in 2.
    _, _, axes = np.linalg.svd(X, full_matrices=False)
    P = X @ axes[:2].T
    centres = np.array(model.Mean) @ axes[:2].T
    # Colour each component as the cultivar most of its wines belong to.
    colour = np.array([np.bincount(wine.target[labels == j], minlength=10).argmax() if np.any(labels == j) else j
                       for j in range(model.Cls)])
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.8), sharex=True, sharey=True)
    left.scatter(P[:, 0], P[:, 1], c=colour[labels], cmap="tab10", s=18, vmin=0, vmax=9)
    left.scatter(centres[:, 0], centres[:, 1], marker="x", s=120, c="k")
    left.set_title(f"vqgauss mixture: {model.Cls} components")
    right.scatter(P[:, 0], P[:, 1], c=wine.target, cmap="tab10", s=18, vmin=0, vmax=9)
    right.set_title("cultivars")
    for ax in (left, right):
        ax.set_xlabel("first principal axis")
    left.set_ylabel("second principal axis")
    fig.tight_layout()
    Path(args.picture).parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(args.picture, dpi=110)
    print(f"\npicture: {args.picture}")


if __name__ == "__main__":
    main()
