"""Random small data sets, module against the plain-Python transcription.

The hand-picked data sets of the other tests aim at known traps; here
hypothesis looks for the ones nobody thought of.  Coordinates come either
from a small integer grid (ties, repeated vectors, zero spreads) or from
ordinary floats, and every result must match the transcription bit for bit,
or both sides must refuse the data with ValueError.
"""

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import reference as ref
import vqgauss
from conftest import assert_same

pytestmark = pytest.mark.exactness

SETTINGS = settings(max_examples=100, deadline=None, derandomize=True,
                    suppress_health_check=[HealthCheck.too_slow])

grid = st.integers(-3, 3).map(float)
wide = st.floats(-1e3, 1e3, allow_nan=False, allow_infinity=False)


@st.composite
def data_sets(draw, min_size=1, max_size=40):
    dim = draw(st.integers(1, 3))
    value = draw(st.sampled_from([grid, wide]))
    return draw(st.lists(st.lists(value, min_size=dim, max_size=dim),
                         min_size=min_size, max_size=max_size))


def both(native, plain):
    """Results of both sides, or a ValueError on both."""
    try:
        want = plain()
    except ValueError:
        with pytest.raises(ValueError):
            native()
        return None, None
    return native(), want


@SETTINGS
@given(data_sets(), st.data())
def test_k_means_from_data_rows(data, draw):
    cls = draw.draw(st.integers(1, min(4, len(data))))
    rows = draw.draw(st.lists(st.integers(0, len(data) - 1), min_size=cls, max_size=cls))
    start = ref.RModelStage(Cls=cls, Mean=[data[r] for r in rows])
    m = vqgauss.RModelStage()
    m.Cls, m.Mean = start.Cls, start.Mean
    assert_same(vqgauss.TLindeBuzoGray().K_MeanGeneral(data, m), ref.K_MeanGeneral(data, start))


@SETTINGS
@given(data_sets(min_size=12, max_size=60), st.integers(1, 4))
def test_splitting_driver(data, ncls):
    assert_same(vqgauss.TLindeBuzoGray().LindeBuzoGray_N(data, ncls), ref.LindeBuzoGray_N(data, ncls))


@SETTINGS
@given(data_sets(min_size=12, max_size=50), st.integers(1, 3))
def test_em_training_and_its_score(data, ncls):
    gm = vqgauss.TGaussianMixture()
    got, want = both(lambda: gm.EM_Alg(data, ncls), lambda: ref.EM_Alg(data, ncls))
    if want is None:
        return
    assert_same(got, want)
    if want.Cls:
        assert_same(gm.Likelihood(data, got), ref.Likelihood(data, want))
