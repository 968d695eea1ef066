"""The Gaussian mixture against the plain-Python transcription, bit for bit.

Scores are compared as floats with ==, trained models field by field (NaN
equals NaN, the sign of zero counts).  The log-addition is private to the
native code, so its table of hand values checks the transcription, and the
module meets the same values through Likelihood.
"""

import math

import pytest

import reference as ref
from conftest import DATASETS, REFUSAL, assert_same, to_module

pytestmark = pytest.mark.exactness

LN2 = math.log(2.0)
LSMALL = ref.LSMALL


def gauss(weights, means, devs):
    """A complete model from weights, mean rows and deviation rows."""
    return ref.RModelStage(
        Flag=True, Cls=len(weights),
        lnGaussPrb=[math.log(w) for w in weights],
        Mean=means, Var=devs,
        lnVar=[[math.log(s) for s in row] for row in devs])


STD1 = gauss([1.0], [[0.0]], [[1.0]])


@pytest.fixture(scope="module")
def gm(vq):
    # One instance for the whole module: training on a used mixture must
    # give what a fresh one gives.
    return vq.TGaussianMixture()


@pytest.fixture(scope="module")
def lbg(vq):
    return vq.TLindeBuzoGray()


# ----------------------------------------------------------------------------
# The reference itself on hand-worked values

@pytest.mark.parametrize("x, y, want", [
    (0.0, 0.0, LN2),
    (-3.7, -3.7, -3.7 + LN2),
    (0.0, -31.0, 0.0),                       # beyond the cut-off: dropped
    (0.0, -30.0, math.log(1.0 + ref.expf(-30.0))),   # the cut-off is strict
    (LSMALL, LSMALL, LSMALL + LN2),           # difference 0: no cut-off
    (-6e9, -7e9, -1e10),                      # both below the floor
    (-4e9, -7e9, -4e9),
    (-100.0, 2.5, 2.5),                       # exchanged, then dropped
])
def test_ladd_table(x, y, want):
    assert ref.LAdd(x, y) == want


def test_ladd_rounds_only_an_exchanged_argument():
    assert ref.LAdd(0.0, -30.0) == pytest.approx(math.exp(-30.0), rel=1e-2)
    # Only a smaller first argument is rounded to single precision before the
    # difference is taken, so the order of the arguments can show.
    a, b = -2.4064598567199234, -2.6566903895330363
    assert ref.LAdd(b, a) != ref.LAdd(a, b)
    for got in (ref.LAdd(a, b), ref.LAdd(b, a)):
        assert got == pytest.approx(math.log(math.exp(a) + math.exp(b)), rel=1e-7)


def test_component_probabilities_by_hand():
    x = [[1.5, -2.0]]
    one = gauss([1.0], [[1.5, -2.0]], [[1.0, 1.0]])
    lc = [7.0]
    assert ref.PrbState(x, one, lc, 0) == 0.0 and lc == [0.0]
    ref.PstPrbState(x, one, lc, 0)
    assert lc == [1.0]

    two = gauss([0.5, 0.5], [[0.0], [0.0]], [[1.0], [1.0]])
    lc = [0.0, 0.0]
    total = ref.PrbState([[0.7]], two, lc, 0)
    assert total == pytest.approx(-0.5 * 0.7 * 0.7, abs=1e-6)
    ref.PstPrbState([[0.7]], two, lc, 0)
    assert lc == pytest.approx([0.5, 0.5], rel=1e-6)

    lc = [0.0]
    ref.PrbState([[2.0]], gauss([1.0], [[0.0]], [[2.0]]), lc, 0)
    assert lc == [-(0.5 + LN2)]

    lc = [3.0]
    assert ref.PrbState([[1.0]], ref.RModelStage(), lc, 0) == LSMALL and lc == [3.0]

    lc = [0.0, 0.0]
    total = ref.PrbState([[]], gauss([0.25, 0.75], [[], []], [[], []]), lc, 0)
    assert lc == [math.log(0.25), math.log(0.75)]
    assert total == pytest.approx(0.0, abs=1e-6)


# ----------------------------------------------------------------------------
# Likelihood from Python

@pytest.mark.parametrize("data, model, want", [
    ([[0.0], [0.0]], STD1, LN2),
    ([[1.5]], STD1, -1.125),                          # one vector: its own score
    ([[1.5], [-1.5]], STD1, -1.125 + LN2),            # a + ln 2, not 2a
    ([[1.5], [-1.5], [100.0]], STD1, -1.125 + LN2),   # > 30 below: no change
    ([], STD1, LSMALL),
    ([], ref.RModelStage(), LSMALL),
    ([[2.0]], gauss([1.0], [[0.0]], [[2.0]]), -(0.5 + LN2)),
])
def test_likelihood_by_hand(gm, vq, data, model, want):
    got = gm.Likelihood(data, to_module(vq, model))
    assert got == want
    assert got == ref.Likelihood(ref.as_data(data), model)


@pytest.mark.parametrize("num", [1, 2, 5, 40])
def test_likelihood_of_empty_model(gm, vq, num):
    data = DATASETS["blobs3d"][:num]
    got = gm.Likelihood(data, vq.RModelStage())
    assert got == ref.Likelihood(data, ref.RModelStage())
    assert got == pytest.approx(LSMALL + math.log(num + 1), abs=1e-5)


def test_likelihood_of_empty_data_reads_no_model_row(gm, vq):
    # Nothing is scored, so even a model without rows scores the floor.
    model = vq.RModelStage()
    model.Cls = 3
    assert gm.Likelihood([], model) == LSMALL


@pytest.mark.parametrize("data, want", [
    ([[], []], LN2),
    # components beyond the first vector's length are not read
    ([[], [7.0], [1.0, 2.0]], math.log(3.0)),
])
def test_likelihood_of_dimension_zero_sums_the_weights(gm, vq, data, want):
    # every vector scores ln(sum of the weights) = 0
    model = gauss([0.25, 0.75], [[], []], [[], []])
    got = gm.Likelihood(data, to_module(vq, model))
    assert got == ref.Likelihood(ref.as_data(data), model)
    assert got == pytest.approx(want, abs=1e-6)


def _scored_models(vq, lbg, gm, data):
    """Models of every origin for one data set: splitting, k-means from a
    random codebook, EM, and a hand-made broad one."""
    ncls = max(2, min(len(data) // 12, 3))
    models = {}
    cb = lbg.LindeBuzoGray_N(data, ncls)
    if cb.Flag:
        models["lbg"] = cb
    ref.srand(77)
    models["kmean"] = lbg.K_MeanGeneral(data, lbg.RandomInitPoint(data, 3))
    try:
        models["em"] = gm.EM_Alg(data, ncls)
    except ValueError:
        pass
    dim = len(data[0])
    models["hand"] = to_module(vq, gauss([0.2, 0.8], [[0.5] * dim, [-1.0] * dim],
                                         [[1.5] * dim, [0.25] * dim]))
    return models


def test_likelihood_matches_reference(gm, vq, lbg, dataset, capfd):
    name, data = dataset
    plain = ref.as_data(data)
    shifted = [[v + 0.5 for v in row] for row in plain]
    for origin, model in _scored_models(vq, lbg, gm, data).items():
        rec = ref.from_record(model)
        if any(v <= 0 for row in model.Var for v in row):
            # a codebook cluster without spread is no density to score by
            with pytest.raises(ValueError, match=r"Var row \d+ component \d+ is 0"):
                gm.Likelihood(plain, model)
            continue
        for scored in (plain, shifted):
            got = gm.Likelihood(scored, model)
            want = ref.Likelihood(scored, rec)
            assert ref.first_difference(got, want) is None, (origin, got, want)
        assert_same(model, rec)  # the argument is left alone
    capfd.readouterr()


# ----------------------------------------------------------------------------
# EM training

def em_both(gm, data, ncls):
    """(module result, reference result); a ValueError on one side must be a
    ValueError on the other."""
    try:
        want = ref.EM_Alg(ref.as_data(data), ncls)
    except ValueError:
        with pytest.raises(ValueError):
            gm.EM_Alg(data, ncls)
        return None, None
    return gm.EM_Alg(data, ncls), want


def test_em_matches_reference(gm, dataset, capfd):
    name, data = dataset
    for ncls in range(1, min(len(data) // 12, 4) + 1):
        got, want = em_both(gm, data, ncls)
        if want is not None:
            assert_same(got, want)
            assert got.Flag and (got.indexCmp, got.indexCls, got.maxVar) == (0, 0, 0.0)
    assert capfd.readouterr().out == ""


def _lattice(seed):
    import numpy as np
    return np.round(np.random.default_rng(seed).normal(0.0, 2.0, size=(60, 1))).tolist()


@pytest.mark.parametrize("data, ncls", [
    (DATASETS["int_lattice_1d"], 3),
    (DATASETS["int_lattice_1d"], 4),
    # Here the iteration after the drop is compared with the last score
    # before it (the drop iteration is not scored), which ends training;
    # scoring the drop iteration would run one more.
    (_lattice(187), 4),
], ids=["lattice3", "lattice4", "unscored_drop"])
def test_em_drops_components_while_training(gm, data, ncls):
    # Integer data: components collapse onto single values mid-training.
    trace = []
    want = ref.EM_Alg(data, ncls, trace)
    counts = [t[1] for t in trace]
    assert any(b < a for a, b in zip(counts, counts[1:])), counts
    assert_same(gm.EM_Alg(data, ncls), want)


# Two lines of points, y = -2 and y = -3: the starting clusters (split along
# x) hold both, and EM separates them, each component onto one line.
_TWO_LINES = [[float(x), float(y)] for x, y in zip(
    [1, -1, 1, 5, -3, 2, 0, 0, 5, 3, -2, 1, -1, 1, -3, 2, 1, 5, -4, 2, 2, -4, 5, -1, -4],
    [-2, -2, -2, -3, -2, -2, -2, -2, -3, -3, -2, -2, -3, -3, -3, -3, -3, -3, -2, -2, -2, -2, -2, -2, -3])]


@pytest.mark.parametrize("data, ncls, says", [
    # two repeated points: each starting cluster is one point repeated
    ([[0.0, 0.0]] * 15 + [[1.0, 1.0]] * 15, 2,
     r"every starting cluster is constant in some dimension.*"
     r"cluster 0 has the value 1 in dimension 0 for all its vectors; and 1 more\).*"
     r"use fewer components than 2; vqgauss_tools.GaussianMixture\(\.\.\., reg_covar=1e-6\) keeps them$"),
    (_TWO_LINES, 2, r"training lost every component.*component [01] has the value -[23] in dimension 1 .*"
                    r"use fewer components than 2.*reg_covar"),
    # a dimension that spreads, but by less than the drop threshold
    ([[float(i), 1.0 + (i % 2) * 1e-9] for i in range(30)], 1,
     r"dimension 1 of the data set spreads by a deviation of only 5e-10"),
], ids=["repeated points", "collapse in training", "tiny spread"])
def test_em_that_loses_every_component_says_why(gm, data, ncls, says):
    # The reference loses every component too (at the start it refuses, in
    # training its model ends empty); vqgauss says which way it happened.
    trace = []
    try:
        want = ref.EM_Alg(data, ncls, trace)
        assert want.Cls == 0 and trace[-2][1] == 0
    except ValueError:
        pass
    with pytest.raises(ValueError, match=says) as e:
        gm.EM_Alg(data, ncls)
    assert len(str(e.value)) < 300


def test_em_one_component_is_the_whole_set(gm):
    # With one component EM has nothing to move: the model is the mean and
    # the population deviation of the data, by hand and as scikit-learn
    # finds them on real data.
    from sklearn.datasets import load_wine
    from sklearn.mixture import GaussianMixture

    data = [[0.0, 10.0], [2.0, 10.0], [0.0, 14.0], [2.0, 14.0]] * 3
    got = gm.EM_Alg(data, 1)
    assert_same(got, ref.RModelStage(Flag=True, Cls=1, lnGaussPrb=[0.0],
                                     Mean=[[1.0, 12.0]], Var=[[1.0, 2.0]],
                                     lnVar=[[0.0, LN2]]))
    assert_same(got, ref.EM_Alg(data, 1))

    wine = load_wine().data
    model = gm.EM_Alg(wine, 1)
    theirs = GaussianMixture(1, covariance_type="diag", reg_covar=0.0).fit(wine)
    assert model.Cls == 1 and model.lnGaussPrb == [0.0]
    assert max(abs(a - b) for a, b in zip(model.Mean[0], theirs.means_[0])) <= 1e-12
    for dev, var in zip(model.Var[0], theirs.covariances_[0]):
        assert dev ** 2 == pytest.approx(var, rel=1e-9)


@pytest.mark.parametrize("num, ncls", [(23, 2), (11, 1), (5, 6)])
def test_em_returns_refused_codebook(gm, capfd, num, ncls):
    got = gm.EM_Alg(DATASETS["blobs5d"][:num], ncls)
    assert capfd.readouterr().out == REFUSAL
    assert_same(got, ref.RModelStage())


def _flat_cluster_data():
    # Cluster A agrees exactly in dimension 1 (deviation 0); B spreads in both.
    import numpy as np
    rng = np.random.default_rng(5)
    a = [[float(x), 5.0] for x in rng.normal(0.0, 1.0, 20)]
    b = [[float(x), float(y)] for x, y in rng.normal(12.0, 1.0, (20, 2))]
    return [row for pair in zip(a, b) for row in pair]


def test_em_drops_flat_start_component(gm):
    data = _flat_cluster_data()
    start = ref.LindeBuzoGray_N(data, 2)
    assert start.Cls == 2 and sum(0.0 in row for row in start.Var) == 1
    got = gm.EM_Alg(data, 2)
    want = ref.EM_Alg(data, 2)
    assert want.Cls == 1 and want.lnGaussPrb == [0.0]
    assert_same(got, want)


@pytest.mark.parametrize("data, says", [
    ([[1.0, 2.0]] * 24, "dimension 0 of the data set has no spread"),        # nothing varies
    ([[7.0, float(k)] for k in range(30)], "dimension 0 of the data set has no spread"),
    ([[float(k % 7), 3.0] for k in range(36)], "dimension 1 of the data set has no spread"),
    # rounding leaves a negative residue of the one-pass variance
    ([[7.61]] * 30, "dimension 0 of the data set has no spread"),
    # the sums would overflow: no finite spread, refused with the data
    ([[1.7e308 - k * 1e295] for k in range(48)], "beyond the largest magnitude"),
], ids=["all_constant", "first_dimension_constant", "second_dimension_constant", "negative_residue",
        "overflowing_sums"])
@pytest.mark.parametrize("ncls", [1, 2])
def test_em_without_spread_raises(gm, capfd, data, says, ncls):
    with pytest.raises(ValueError, match=says) as e:
        gm.EM_Alg(data, ncls)
    assert len(str(e.value)) < 300
    with pytest.raises(ValueError):
        ref.EM_Alg(data, ncls)
    assert capfd.readouterr().out == ""
