"""Trained models beside scikit-learn on real data.

scikit-learn is an independent implementation of the same densities, so it
checks the density formula and the score, and its own EM fit on the same data
and number of components is a yardstick for the quality of ours: the two
start differently (splitting versus k-means++), so they need not agree, but a
large gap would point to a fault.
"""

import math
import sys
from pathlib import Path

import numpy as np
import pytest
from sklearn.datasets import load_iris, load_wine
from sklearn.mixture import GaussianMixture

import vqgauss

# The demonstration's own conversion of a model into scikit-learn's terms,
# so the figures it prints rest on a tested path.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
from demo import as_sklearn  # noqa: E402


def standardised(loader):
    X = loader().data
    return (X - X.mean(0)) / X.std(0)


DATA = {"wine": lambda: standardised(load_wine), "iris": lambda: load_iris().data}


@pytest.mark.parametrize("name,k", [("wine", 2), ("wine", 3), ("iris", 2), ("iris", 3)])
def test_trained_mixture_against_scikit_learn(name, k):
    X = DATA[name]()
    gm = vqgauss.TGaussianMixture()
    model = gm.EM_Alg(X.tolist(), k)
    assert model.Flag and model.Cls >= 1
    weights = np.exp(model.lnGaussPrb)
    # Posteriors are normalised by a log-sum with single-precision steps.
    assert weights.sum() == pytest.approx(1.0, abs=1e-6)
    assert np.all(np.array(model.Var) > 1e-7)

    ours = as_sklearn(model, X)
    # Likelihood is the log of the summed densities, without the normal
    # density's constant; scikit-learn's per-vector log-densities must give
    # the same figure (up to the single-precision steps of the log-addition).
    per_vector = ours.score_samples(X) + 0.5 * X.shape[1] * math.log(2 * math.pi)
    expected = np.logaddexp.reduce(per_vector)
    assert gm.Likelihood(X.tolist(), model) == pytest.approx(expected, abs=1e-4)

    # EM from our start ends at a likelihood comparable to scikit-learn's fit.
    theirs = GaussianMixture(k, covariance_type="diag", random_state=0, reg_covar=0.0).fit(X)
    assert ours.score(X) > theirs.score(X) - 0.5
