"""What the Dask path adds: a chunk that comes out of another shape than
its array declares is refused by its rows, never summed or scored, and a
bad value in a lazily scored chunk is named by its row in the whole array,
as in process, and an array of unknown chunk sizes is refused by fits and
lazy scores in the same words.  Dask's default scheduler, so no worker
processes."""

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
import vqgauss_tools as vt  # noqa: E402

N, BLOCK = 6144, 2048
rng = np.random.default_rng(9)
X = np.concatenate([rng.normal(-3, 1, (N // 2, 3)), rng.normal(3, 1, (N // 2, 3))])
START = vt.from_arrays([0.5, 0.5], [[-3.0] * 3, [3.0] * 3], [[1.0] * 3, [1.0] * 3])


def lying(change):
    """X in chunks of 2048 whose second chunk comes out changed."""

    def make(chunk, block_info=None):
        return change(chunk) if block_info[0]["chunk-location"][0] == 1 else chunk

    return da.from_array(X, chunks=(BLOCK, 3)).map_blocks(make, dtype=X.dtype)


CALLS = {
    "em": lambda Xd: vt.em(Xd, START, max_iter=2),
    "stats": lambda Xd: vt.stats(START, Xd),
    "score_samples": lambda Xd: vt.score_samples(START, Xd).compute(),
    "predict": lambda Xd: vt.predict(START, Xd).compute(),
    "assign": lambda Xd: vt.assign(START, Xd)[1].compute(),
}


@pytest.mark.parametrize("call", sorted(CALLS))
@pytest.mark.parametrize(
    "change, shape",
    [(lambda c: c[:, :2], r"\(2048, 2\)"), (lambda c: c[:-1], r"\(2047, 3\)"), (lambda c: c.ravel(), r"\(6144,\)")],
    ids=["narrower", "shorter", "flat"],
)
def test_a_chunk_of_another_shape_is_refused_by_its_rows(call, change, shape):
    Xd = lying(change)
    says = rf"^data set: the chunk of vectors 2048 to 4095 came out of shape {shape}, where the Dask array declares"
    with pytest.raises(ValueError, match=says):
        CALLS[call](Xd)


@pytest.mark.parametrize("call", ["score_samples", "predict", "assign", "em"])
def test_a_bad_value_is_named_by_its_row_in_the_whole_array(call):
    bad = X.copy()
    bad[3000, 1] = np.nan
    with pytest.raises(ValueError) as in_process:
        vt.assign(START, bad) if call == "assign" else vt.score_samples(START, bad)
    assert "vector 3000 component 1" in str(in_process.value)
    with pytest.raises(ValueError) as lazily:
        CALLS[call](da.from_array(bad, chunks=(BLOCK, 3)))
    assert str(lazily.value) == str(in_process.value)


def test_scores_of_far_vectors_name_their_rows():
    # A squared distance beyond the double range has no log-density.
    tight = vt.from_arrays([0.5, 0.5], [[-3.0] * 3, [3.0] * 3], [[1e-7] * 3, [1e-7] * 3])
    far = X.copy()
    far[5000] = 1e150
    for data in (far, da.from_array(far, chunks=(BLOCK, 3))):
        with pytest.raises(ValueError, match=r"^vector 5000 lies too far from every component"):
            np.asarray(vt.score_samples(tight, data))


@pytest.fixture(scope="module")
def fitted():
    return {"gm": vt.GaussianMixture(2, max_iter=2, random_state=0).fit(X), "vq": vt.VectorQuantizer(2).fit(X)}


# A boolean mask leaves the sizes of the chunks it cuts unknown (NaN).
MASKED = {
    "rows": lambda Xd: Xd[Xd[:, 0] > 0],
    "columns": lambda Xd: Xd[:, Xd[0] > -np.inf],
}
UNKNOWN_SIZES = {
    **{name: lambda Xd, fitted, call=call: call(Xd) for name, call in CALLS.items()},
    "predict_proba": lambda Xd, fitted: vt.predict_proba(START, Xd),
    "GaussianMixture.fit": lambda Xd, fitted: vt.GaussianMixture(2, max_iter=2).fit(Xd),
    "GaussianMixture.score_samples": lambda Xd, fitted: fitted["gm"].score_samples(Xd),
    "GaussianMixture.predict": lambda Xd, fitted: fitted["gm"].predict(Xd),
    "GaussianMixture.predict_proba": lambda Xd, fitted: fitted["gm"].predict_proba(Xd),
    "GaussianMixture.score": lambda Xd, fitted: fitted["gm"].score(Xd),
    "VectorQuantizer.predict": lambda Xd, fitted: fitted["vq"].predict(Xd),
}


@pytest.mark.parametrize("mask", sorted(MASKED))
@pytest.mark.parametrize("call", sorted(UNKNOWN_SIZES))
def test_unknown_chunk_sizes_are_refused_alike_by_fits_and_lazy_scores(call, mask, fitted):
    Xd = MASKED[mask](da.from_array(X, chunks=(BLOCK, 3)))
    says = r"^data set: a Dask array of unknown chunk sizes; call X\.compute_chunk_sizes\(\) first$"
    with pytest.raises(ValueError, match=says):
        UNKNOWN_SIZES[call](Xd, fitted)


def test_after_compute_chunk_sizes_a_masked_array_scores_as_in_process(fitted):
    Xd = da.from_array(X, chunks=(BLOCK, 3))
    Xd = Xd[Xd[:, 0] > 0]
    Xd.compute_chunk_sizes()
    kept = X[X[:, 0] > 0]
    np.testing.assert_array_equal(vt.score_samples(START, Xd).compute(), vt.score_samples(START, kept))
    np.testing.assert_array_equal(fitted["vq"].predict(Xd).compute(), fitted["vq"].predict(kept))
