"""warm_start goes on from the last fit only for the same request: a
change of n_components or of the data's dimension starts afresh, exactly
as a new estimator would, with no warning."""

import warnings

import numpy as np
import pytest

pytest.importorskip("sklearn")
import vqgauss_tools as vt  # noqa: E402

rng = np.random.default_rng(4)
X3 = np.concatenate([rng.normal(c, 1.0, (60, 3)) for c in (-6, 0, 6)])


def same_model(a, b):
    return all(getattr(a, f) == getattr(b, f) for f in ("Cls", "lnGaussPrb", "Mean", "Var", "lnVar"))


@pytest.mark.parametrize(
    "first, then",
    [((2, X3), (3, X3)), ((3, X3), (2, X3)), ((2, X3), (2, X3[:, :2]))],
    ids=["more components", "fewer components", "other dimension"],
)
def test_a_changed_request_starts_afresh(first, then):
    est = vt.GaussianMixture(first[0], warm_start=True, random_state=0).fit(first[1])
    est.n_components = then[0]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no count warning that blames EM
        est.fit(then[1])
    fresh = vt.GaussianMixture(then[0], random_state=0).fit(then[1])
    assert same_model(est.model_, fresh.model_)
    assert est.n_features_in_ == then[1].shape[1]
