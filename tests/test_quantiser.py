"""The vector quantiser against the plain-Python transcription, bit for bit.

Every returned record is compared field by field with the reference: the
centres, deviations, log-deviations, log-weights, the index fields and the
flag.  Floats must be identical (NaN equals NaN, the sign of zero counts).
"""

import math

import numpy as np
import pytest

import reference as ref
from conftest import DATASETS, REFUSAL, assert_same, to_module

pytestmark = pytest.mark.exactness


def cluster_counts(data, max_ncls):
    """Cluster counts that the splitting driver accepts for this data set."""
    return list(range(1, min(len(data) // 12, max_ncls) + 1))


# ----------------------------------------------------------------------------
# The reference itself on hand-worked values

class TestReferenceByHand:
    def test_distances(self):
        assert ref.EvklDistance([0.0, 0.0], [3.0, 4.0], 2) == 5.0
        assert ref.EvklDistance([0.0, 0.0], [3.0, 4.0], 1) == 3.0
        assert ref.EvklDistance([0.0, 0.0], [3.0, 4.0], 0) == 0.0
        assert ref.EvklDistance([0.0, 0.0], [3.0, 4.0], -1) == 0.0

    def test_clusters_distance_is_greedy(self):
        M = ref.RModelStage
        old = M(Cls=2, Mean=[[0.0], [3.0]])
        assert ref.ClastersDistance(old, old) == 0.0
        # 2 takes the nearer old 3 (1), 10 is left with old 0 (10): 11, not 9.
        assert ref.ClastersDistance(old, M(Cls=2, Mean=[[2.0], [10.0]])) == 11.0
        # Equidistant from old 0 and 1: matched to 0, so the second centre
        # (at 0) is left with old 1 at distance 2.
        assert ref.ClastersDistance(M(Cls=2, Mean=[[0.0], [2.0]]),
                                    M(Cls=2, Mean=[[1.0], [0.0]])) == 3.0
        assert ref.ClastersDistance(M(Cls=1, Mean=[[0.0]]),
                                    M(Cls=2, Mean=[[1.0], [5.0]])) == 1.0 + 1e20
        assert ref.ClastersDistance(old, M(Cls=0, Mean=[[7.0]])) == 0.0

    def test_first_claster(self):
        a = ref.FirstClaster([[1.0, 2.0], [3.0, 2.0], [5.0, 2.0]])
        assert a.Mean == [3.0, 2.0]
        assert a.Var[0] == pytest.approx(8 / 3, rel=1e-15) and a.Var[1] == 0.0
        assert (a.indexCmp, a.indexCls) == (0, 0)
        assert a.maxVar == pytest.approx(math.sqrt(8 / 3), rel=1e-15)
        b = ref.FirstClaster([[0.0], [2.0]])
        assert (b.Var, b.maxVar) == ([1.0], 1.0)
        assert ref.FirstClaster([[0.0, 0.0], [2.0, 2.0]]).indexCmp == 0
        flat = ref.FirstClaster([[4.0, 4.0]] * 3)
        assert (flat.indexCmp, flat.indexCls, flat.maxVar) == (0, 0, 0.0)

    def test_assignment_and_max_variances(self):
        data = [[0.0], [2.0], [10.0], [16.0]]
        mdl = ref.RModelStage(Cls=2, Mean=[[1.0], [13.0]])
        assert ref.SetClasterPoint(data, mdl) == [[0, 1], [2, 3]]
        v = ref.MaxVariances(data, mdl)
        assert (v.indexCls, v.indexCmp, v.maxVar, v.Mean, v.Var) == (1, 0, 3.0, [], [])
        # Tie goes to cluster 0; a centre nearest to nothing keeps its empty list.
        three = ref.RModelStage(Cls=3, Mean=[[1.0], [1.0], [100.0]])
        assert ref.SetClasterPoint([[0.0], [2.0]], three) == [[0, 1], [], []]
        # Nothing nearer than 1e20: nearest centre, never the previous vector's.
        far = ref.RModelStage(Cls=2, Mean=[[0.0], [3e20]])
        assert ref.SetClasterPoint([[0.0], [2.9e20]], far) == [[0], [1]]
        single = ref.MaxVariances(data, ref.RModelStage(Cls=4, Mean=data))
        assert (single.indexCmp, single.indexCls, single.maxVar) == (0, -1, 0.0)  # nothing to split

    def test_reestimate(self):
        # 100 vectors, 3 centres: limPoints 3.  Cluster 0 gets one vector and
        # is dropped; the largest deviation is in input cluster 2, output 1.
        data = ([[-100.0]] + [[0.01 * k] for k in range(49)]
                + [[10.0 + 0.2 * k] for k in range(50)])
        out = ref.reestimate(data, ref.RModelStage(Cls=3, Mean=[[-100.0], [0.2], [15.0]]))
        assert out.Cls == 2 and len(out.lnGaussPrb) == 2
        assert (out.indexCmp, out.indexCls) == (0, 2)
        assert out.lnGaussPrb == [math.log(49 / 99), math.log(50 / 99)]
        # Deviation 4 gives maxVar 2; a zero deviation has log -inf, and when
        # every deviation is 0 the indices are -1.
        out = ref.reestimate([[0.0], [8.0], [20.0], [20.0]],
                             ref.RModelStage(Cls=2, Mean=[[4.0], [20.0]]))
        assert out.Var == [[4.0], [0.0]] and out.lnVar[1] == [-math.inf]
        assert out.maxVar == 2.0
        flat = ref.reestimate([[3.0], [3.0], [7.0]],
                              ref.RModelStage(Cls=2, Mean=[[3.0], [7.0]]))
        assert (flat.indexCmp, flat.indexCls, flat.maxVar) == (-1, -1, 0.0)
        # A cluster with no member is dropped although limPoints is 0.
        empty = ref.reestimate([[0.0], [1.0]], ref.RModelStage(Cls=2, Mean=[[0.5], [9.0]]))
        assert empty.Cls == 1 and empty.lnGaussPrb == [0.0]


# ----------------------------------------------------------------------------
# Module against the reference

@pytest.fixture(scope="module")
def lbg(vq):
    return vq.TLindeBuzoGray()


@pytest.mark.parametrize("a, b, size", [
    (2.5, -1.0, 1), (2.5, -1.0, 0), (2.5, -1.0, -1), (2.5, -1.0, -2 ** 31), (0.1, 0.3, 1),
    (-0.0, 0.0, 1), (1e-200, 0.0, 1), (1e150, -1e150, 1), (1e6 + 0.1, 1e6, 1),
])
def test_evkl_distance(lbg, a, b, size):
    assert_same(lbg.EvklDistance(a, b, size), ref.EvklDistance([a], [b], size))


@pytest.mark.parametrize("a, b", [
    # The square of the difference overflows although the distance (2e200)
    # does not: no infinite distance is given out as a result.
    (1e200, -1e200), (math.nan, 0.0), (math.inf, 1.0),
])
def test_evkl_distance_refuses_what_has_no_finite_distance(lbg, a, b):
    with pytest.raises(ValueError, match="not finite"):
        lbg.EvklDistance(a, b, 1)


@pytest.mark.parametrize("size", [2, 3, 2 ** 31 - 1])
def test_evkl_distance_refuses_more_than_the_one_component_a_point_has(lbg, size):
    # From Python each point is a single number: a larger size would read
    # beyond it.
    with pytest.raises(ValueError, match=r"size must be at most 1"):
        lbg.EvklDistance(2.5, -1.0, size)


def test_evkl_distance_by_hand(lbg):
    assert lbg.EvklDistance(2.5, -1.0, 1) == 3.5
    assert lbg.EvklDistance(2.5, -1.0, 0) == 0.0
    # The square underflows: the distance is sqrt(0), not |a - b|.
    assert lbg.EvklDistance(1e-200, 0.0, 1) == 0.0


@pytest.mark.parametrize("seed", [1, 7, 2024])
def test_random_init_point(lbg, dataset, seed):
    name, data = dataset
    for ncls in (1, 3, len(data)):
        ref.srand(seed)
        got = lbg.RandomInitPoint(data, ncls)
        ref.srand(seed)
        want = ref.RandomInitPoint(ref.as_data(data), ncls)
        assert_same(got, want)
    # Every vector exactly once when all are drawn (whole rows, extra
    # components included).
    assert sorted(got.Mean) == sorted(ref.as_data(data))


def test_random_init_point_continues_the_generator(lbg):
    data = DATASETS["blobs3d"]
    ref.srand(5)
    first = lbg.RandomInitPoint(data, 4)
    second = lbg.RandomInitPoint(data, 4)
    ref.srand(5)
    assert_same(first, ref.RandomInitPoint(data, 4))
    assert_same(second, ref.RandomInitPoint(data, 4))
    assert first.Mean != second.Mean


@pytest.mark.parametrize("ncls", [1, 2, 4, 7])
def test_k_mean_from_random_codebook(lbg, vq, dataset, ncls):
    name, data = dataset
    ref.srand(1000 + ncls)
    start = ref.RandomInitPoint(ref.as_data(data), ncls)
    model = to_module(vq, start)
    got = lbg.K_MeanGeneral(data, model)
    assert_same(got, ref.K_MeanGeneral(ref.as_data(data), start))
    assert_same(model, start)  # the caller's record is left alone


# Hand models: (data, Cls, centres).  The expected record always comes from
# the reference; the comment says what each case is about.
SIX = [[0.0], [1.0], [2.0], [10.0], [11.0], [12.0]]
HAND_MODELS = {
    # Centres already at their clusters' means: one pass, same centres.
    "at_means": (SIX, 2, [[1.0], [11.0]]),
    # Rows beyond Cls and components beyond the data dimension are ignored.
    "extra_rows_and_components": (SIX, 2, [[1.0, 99.0], [11.0, -5.0], [500.0]]),
    # Coinciding centres: the tie goes to 0, centre 1 is empty and dropped.
    "coinciding": (SIX, 2, [[5.0], [5.0]]),
    # Half the vectors equidistant from both centres (tie to centre 0).
    "all_ties": ([[1.0]] * 6 + [[3.0]] * 6, 2, [[0.0], [2.0]]),
    # No centre within 1e10: every vector to its nearest, centre 0.
    "beyond_bound": (SIX, 2, [[1e12], [2e12]]),
    # No centre within 1e10 and the nearest is the second one.
    "beyond_bound_second": (SIX, 3, [[3e12], [2e10], [-4e10]]),
    # Large offset: the one-pass variance cancels badly.
    "offset": ([[1e6 + 0.001 * k, 1e6] for k in range(30)], 2, [[1e6, 1e6], [1e6 + 0.03, 1e6]]),
    # Five copies of 7.61: sum of squares / 5 - mean^2 rounds below zero and
    # must give deviation 0 and log-deviation -inf, not NaN.
    "negative_residue": ([[7.61]] * 5 + [[0.0], [1.0], [2.0]], 2, [[7.61], [1.0]]),
    "negative_residue_2d": ([[7.61, 0.5 * k] for k in range(5)] + [[0.0, 1.0], [1.0, 1.0], [2.0, 2.0]],
                            2, [[7.0, 1.0], [1.0, 1.0]]),
    # Centre 0's sum of squares to the origin is one unit larger than centre
    # 1's, yet both round to the same distance: the tie goes to centre 0, so
    # the origin and the vector beside centre 1 form two clusters, not one.
    "rooted_tie": ([[0.0, 0.0], [1.7951935655656968 - 1e-3, 1.9424502837770503]], 2,
                   [[1.795193565565697, 1.9424502837770503], [1.7951935655656968, 1.9424502837770503]]),
    # A 2-D grid with centres on cell corners (ties in every direction).
    "grid_corners": (DATASETS["grid_ties"], 4, [[1.5, 1.5], [3.5, 1.5], [1.5, 0.5], [3.5, 0.5]]),
    # Clusters dropped at limPoints, then more passes on the smaller model.
    "drop_then_move": ([[-100.0]] + [[0.01 * k] for k in range(49)]
                       + [[10.0 + 0.2 * k] for k in range(50)], 3, [[-100.0], [0.2], [15.0]]),
}


@pytest.mark.parametrize("case", sorted(HAND_MODELS))
def test_k_mean_from_hand_model(lbg, vq, case):
    data, cls, centres = HAND_MODELS[case]
    start = ref.RModelStage(Cls=cls, Mean=centres)
    assert_same(lbg.K_MeanGeneral(data, to_module(vq, start)),
                ref.K_MeanGeneral(ref.as_data(data), start))


def test_distances_tie_after_the_root(lbg, vq):
    data, cls, centres = HAND_MODELS["rooted_tie"]
    (a0, b0), (a1, b1) = centres
    assert a0 * a0 + b0 * b0 > a1 * a1 + b1 * b1
    assert math.sqrt(a0 * a0 + b0 * b0) == math.sqrt(a1 * a1 + b1 * b1)
    got = lbg.K_MeanGeneral(data, to_module(vq, ref.RModelStage(Cls=cls, Mean=centres)))
    assert got.Cls == 2 and got.Mean[0] == [0.0, 0.0]


def test_k_mean_at_means_stops_with_same_centres(lbg, vq):
    start = ref.RModelStage(Cls=2, Mean=[[1.0], [11.0]])
    got = lbg.K_MeanGeneral(SIX, to_module(vq, start))
    assert got.Mean == [[1.0], [11.0]]
    # Population deviations by the one-pass formula (sum of squares / n - mean^2).
    assert got.Var == [[math.sqrt(5 / 3 - 1.0)], [math.sqrt(365 / 3 - 121.0)]]
    assert got.Var[0][0] == pytest.approx(math.sqrt(2 / 3), rel=1e-14)
    assert got.lnGaussPrb == [math.log(0.5)] * 2
    assert (got.Flag, got.Cls, got.indexCmp, got.indexCls) == (True, 2, 0, 1)
    # Exactly one pass was made.
    one_pass = ref.reestimate(SIX, start)
    one_pass.Flag = True
    assert_same(got, one_pass)


def test_k_mean_refines_lbg_fixed_point(lbg, vq):
    # A converged codebook run through k-means again.
    data = DATASETS["blobs3d"]
    cb = lbg.LindeBuzoGray_N(data, 3)
    assert_same(lbg.K_MeanGeneral(data, cb), ref.K_MeanGeneral(ref.as_data(data), ref.from_record(cb)))


def test_lbg_matches_reference(lbg, dataset, capfd):
    name, data = dataset
    for ncls in cluster_counts(data, 6):
        got = lbg.LindeBuzoGray_N(data, ncls)
        want = ref.LindeBuzoGray_N(ref.as_data(data), ncls)
        assert_same(got, want)
        assert got.Flag
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("num, ncls, refused", [
    (23, 2, True), (24, 2, False), (11, 1, True), (12, 1, False),
    (35, 3, True), (36, 3, False), (5, 6, True), (0, 1, True), (0, 3, True),
])
def test_lbg_reliability_check(lbg, capfd, num, ncls, refused):
    data = DATASETS["blobs5d"][:num]
    got = lbg.LindeBuzoGray_N(data, ncls)
    out = capfd.readouterr().out
    if refused:
        assert out == REFUSAL
        assert_same(got, ref.RModelStage())
    else:
        assert out == ""
        assert got.Flag
        assert_same(got, ref.LindeBuzoGray_N(ref.as_data(data), ncls))


def test_lbg_one_cluster_is_the_mean(lbg):
    data = [[1.0, 2.0], [3.0, 2.0], [5.0, 2.0], [7.0, 4.0]] * 3
    got = lbg.LindeBuzoGray_N(data, 1)
    assert_same(got, ref.RModelStage(Flag=True, Cls=1, Mean=[[4.0, 2.5]]))


@pytest.mark.parametrize("data, ncls", [
    # No spread anywhere: the split copies coincide with the centre and are
    # dropped again; the driver must stop with what it has.
    ([[3.0, -1.0]] * 36, 2),
    ([[3.0, -1.0]] * 36, 3),
    # Two groups of equal vectors: every later split has zero spread.
    ([[0.0, 0.0]] * 20 + [[5.0, 5.0]] * 20, 3),
    # Duplicated grid: splits run out of spread before the requested count.
    (DATASETS["grid_dups"], 3),
])
def test_lbg_stops_when_nothing_can_split(lbg, data, ncls):
    got = lbg.LindeBuzoGray_N(data, ncls)
    want = ref.LindeBuzoGray_N(ref.as_data(data), ncls)
    assert_same(got, want)


def _wine_raw():
    from sklearn.datasets import load_wine
    return load_wine().data.tolist()


def _outlier_row():
    # One row far from a normal cloud: every cluster that holds it is dragged
    # off the cloud, shrinks to that row alone and is dropped again.
    rows = np.random.default_rng(3).normal(size=(120, 3))
    rows[5] = 1000.0
    return rows.tolist()


@pytest.mark.parametrize("make, ncls, min_cls", [
    # Raw wine: splits of the widest cluster are undone by k-means and are
    # rolled back; the next widest clusters grow the codebook to the size.
    (_wine_raw, 8, 8),
    (_wine_raw, 12, 12),
    # Every split is undone, along the widest and every other component.
    (_outlier_row, 4, 1),
])
def test_lbg_rolls_back_splits_that_do_not_grow(lbg, make, ncls, min_cls):
    data = make()
    got = lbg.LindeBuzoGray_N(data, ncls)
    assert_same(got, ref.LindeBuzoGray_N(ref.as_data(data), ncls))
    assert min_cls <= got.Cls <= ncls + 1 and got.Flag
