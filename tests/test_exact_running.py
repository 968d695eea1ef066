"""K-means on running sums against the plain transcription, bit for bit.

Within a run the centres come from sums kept up to date by the vectors that
changed cluster, not from the data-order sums; a label or a stop test that
their error bound leaves undecided is settled on the exact centres.  These
tests reach both fallbacks (the counters show they ran): lattice data, whose
rational means put vectors exactly between two centres, and a stop rule of
zero movement, which only the exact centres can confirm.
"""

import numpy as np
import pytest

import reference as ref
from conftest import assert_same, to_module

pytestmark = pytest.mark.exactness

vt = pytest.importorskip("vqgauss_tools")
native = vt._native


def _lattice_start(seed):
    """Small-integer vectors (many duplicates, exact ties) in four
    components, and k of them drawn as a starting codebook."""
    rng = np.random.default_rng(seed)
    n, k = int(rng.integers(100, 400)), int(rng.integers(9, 30))
    x = rng.integers(0, 4, size=(n, 4)).astype(float)
    x[:, 0] *= 3
    start = ref.RModelStage(Mean=x[rng.choice(n, k, replace=False)].tolist(), Cls=k)
    return x.tolist(), start


def _counts(threads, call):
    with vt.threads(threads):
        native._reset_pass_counts()
        got = call()
        return got, native._pass_counts()


def test_close_calls_are_settled_on_exact_centres(vq):
    close = exact_stops = 0
    for seed in (110, 157, 163, 260):
        data, start = _lattice_start(seed)
        want = ref.K_MeanGeneral(data, start)
        for threads in (1, 2):
            got, counts = _counts(threads, lambda: vq.TLindeBuzoGray().K_MeanGeneral(data, to_module(vq, start)))
            assert_same(got, want)
            close += counts["close_calls"]
            exact_stops += counts["exact_stops"]
    assert close > 0 and exact_stops > 0


@pytest.mark.parametrize("seed", [3, 20])
def test_a_stop_at_no_movement_is_confirmed_on_exact_centres(monkeypatch, seed):
    # With a threshold of 0 the running centres can never prove a movement
    # of exactly 0: every run ends on the exact centres.
    data, start = _lattice_start(seed)
    monkeypatch.setattr(ref, "KMEAN_THRESH", 0.0)
    want = ref.K_MeanGeneral(data, start)
    x = np.asarray(data)
    cb = to_module(pytest.importorskip("vqgauss"), start)
    (got, passes), counts = _counts(1, lambda: native.kmeans_run(x, cb, 200, 0.0))
    assert_same(got, want)
    assert counts["exact_stops"] > 0 and passes > 1


def test_lbg_passes_re_add_few_rows(vq):
    # The splitting codebook on clustered data: the running sums are made
    # exact once per run, so the rows re-added are far fewer than a pass per
    # row would need, and the result is the transcription's.
    rng = np.random.default_rng(5)
    label = rng.integers(0, 9, 3000)
    x = rng.normal(0.0, 3.0, size=(9, 6))[label] + rng.normal(size=(3000, 6))
    data = x.tolist()
    want = ref.LindeBuzoGray_N(data, 20)
    got, counts = _counts(2, lambda: vq.TLindeBuzoGray().LindeBuzoGray_N(data, 20))
    assert_same(got, want)
    assert 0 < counts["rows_resummed"] < counts["passes"] * len(data) / 4
    # The second bound test sees what the first leaves, and rescores fewer.
    assert 0 < counts["rescored"] <= counts["second_tests"] < counts["visited"]


@pytest.mark.parametrize("max_iter", [1, 2, 3])
def test_a_run_that_ends_on_a_pass_that_drops_clusters(monkeypatch, max_iter):
    # Stopped right after a pass that dropped clusters: the vectors of those
    # clusters belong to none when the run's model is summed exactly.
    rng = np.random.default_rng(4)
    x = np.repeat(rng.normal(size=(6, 5)) * 4, 80, axis=0) + rng.normal(size=(480, 5)) * 0.1
    # Twelve centres, the last two repeating the first two: a tie goes to
    # the lower index, so the repeats win no vector and are dropped.
    centres = x[rng.choice(480, 10, replace=False)].tolist()
    start = ref.RModelStage(Mean=centres + centres[:2], Cls=12)
    monkeypatch.setattr(ref, "MAXITERRATION", max_iter)
    want = ref.K_MeanGeneral(x.tolist(), start)
    assert want.Cls < 12
    cb = to_module(pytest.importorskip("vqgauss"), start)
    for threads in (1, 2):
        with vt.threads(threads):
            got, passes = native.kmeans_run(x, cb, max_iter, 1e-4)
        assert_same(got, want)


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_centre_movement_is_the_greedy_matching(seed):
    # The stop rule's matching walks the centres before the pass in the
    # order of one component.  Lattice centres tie in that component and in
    # distance (duplicates too); the centres after are shuffled, some moved,
    # some dropped, and with seed 4 some have no centre left to match.
    rng = np.random.default_rng(seed)
    k, d = int(rng.integers(20, 300)), int(rng.integers(1, 12))
    before = rng.integers(-3, 4, size=(k, d)).astype(float) if seed % 2 else rng.normal(size=(k, d))
    after = before[rng.permutation(k)[: k - int(rng.integers(0, 5))]].copy()
    moved = rng.random(len(after)) < 0.3
    after[moved] += rng.normal(scale=0.5, size=(int(moved.sum()), d))
    if seed == 4:
        after = np.vstack([after, rng.normal(size=(8, d))])
    want = ref.ClastersDistance(ref.RModelStage(Mean=before.tolist(), Cls=k),
                                ref.RModelStage(Mean=after.tolist(), Cls=len(after)))
    assert native.centre_movement(before, after) == want
