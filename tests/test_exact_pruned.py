"""The pruned paths against the plain transcription, bit for bit.

The assignment skips distances by bounds kept per group of eight centres and
carried across k-means passes, split steps, rolled-back splits and dropped
clusters (whose slots stay empty until the next split); the cluster sums of
unchanged clusters are reused.  These tests run
those paths where they are hardest to get right: codebooks of more than one
group (9-66 centres), dimensions 4-16, duplicated and tied vectors, clusters
that shrink to the drop threshold, and EM over several blocks of vectors.
Each test checks that the fast path really ran (distances were skipped) and
that the thread count asked for was the one in force.
"""

import numpy as np
import pytest

import reference as ref
from conftest import assert_same, to_module

pytestmark = pytest.mark.exactness

vt = pytest.importorskip("vqgauss_tools")
native = vt._native


def _mixture(seed, n, d, groups=7, quantum=0.0):
    """Gaussian groups of three different spreads; rounded to `quantum`
    (when given) for duplicated vectors and tied distances."""
    rng = np.random.default_rng(seed)
    label = rng.integers(0, groups, n)
    centres = rng.normal(0.0, 2.5, size=(groups, d))
    spread = 0.3 + np.arange(groups) % 3
    x = centres[label] + rng.normal(size=(n, d)) * spread[label][:, None]
    if quantum:
        x = np.round(x / quantum) * quantum
    return x.tolist()


def _issue_case():
    # Means on 0..4, spreads 0.3, 1.3, 2.3 cycling, nine components: the
    # codebook's splits keep losing their split centre, so centres move
    # between the groups of eight at almost every step.
    import random
    r = random.Random(2)
    return [[r.gauss(c % 5, 0.3 + (c % 3)) for _ in range(9)] for c in range(1400)]


def _run(threads, call, holes=None, skips=None):
    """call() with `threads` threads; returns its result and the distances
    (scored, skipped) of its assignment passes.  holes: a list that gets the
    number of passes run with holes left by dropped centres; skips: one that
    gets the number of splits proved to roll back and not made."""
    with vt.threads(threads):
        assert vt.get_num_threads() == threads
        native._reset_distance_counts()
        native._reset_pass_counts()
        got = call()
        counts = native._distance_counts()
        if holes is not None:
            holes.append(native._pass_counts()["holed_passes"])
        if skips is not None:
            skips.append(native._pass_counts()["skipped_splits"])
    return got, counts


class _SplitLog:
    """Records, per k-means run of the reference's driver, the centres it
    started with and ended with: a split step that ends with no more centres
    than before it was rolled back."""

    def __init__(self, monkeypatch):
        self.runs = []
        inner = ref.K_MeanGeneral

        def logged(data, start):
            out = inner(data, start)
            self.runs.append((start.Cls, out.Cls))
            return out

        monkeypatch.setattr(ref, "K_MeanGeneral", logged)

    @property
    def rollbacks(self):
        return sum(1 for before, after in self.runs if after <= before - 2)

    @property
    def drops(self):
        return sum(1 for before, after in self.runs if after < before)


# (seed, vectors, dimension, requested centres, rounding quantum, whether the
# driver rolls back splits)
LBG_CASES = [
    (1, 300, 4, 12, 0.0, True),
    (2, 320, 9, 16, 0.0, True),
    (3, 500, 16, 20, 0.0, True),
    (4, 500, 5, 40, 0.0, True),
    (5, 360, 6, 24, 0.5, False),   # duplicates and ties
    (6, 250, 12, 9, 0.0, False),
    (7, 400, 4, 17, 1.0, True),    # coarse lattice: many exact duplicates
    (8, 800, 4, 64, 0.0, True),    # eight groups and more: the bounds' wide paths
]


@pytest.mark.parametrize("case", LBG_CASES, ids=lambda c: "seed%d-n%d-d%d-k%d-q%g" % c[:5])
def test_lbg_with_several_bound_groups(vq, monkeypatch, case):
    seed, n, d, ncls, quantum, rolls_back = case
    data = _mixture(seed, n, d, quantum=quantum)
    log = _SplitLog(monkeypatch)
    want = ref.LindeBuzoGray_N(data, ncls)
    assert want.Cls > 8 and log.drops > 0 and (log.rollbacks > 0) == rolls_back
    holes, skips = [], []
    for threads in (1, 2):
        got, (scored, skipped) = _run(threads, lambda: vq.TLindeBuzoGray().LindeBuzoGray_N(data, ncls), holes, skips)
        assert_same(got, want)
        assert skipped > scored > 0
    assert min(holes) > 0  # passes ran between a drop and the next split
    # Splits that the bounds proved would roll back after one pass were
    # left unmade, and the codebook is still the transcription's.
    assert (min(skips) > 0) == rolls_back


def test_lbg_of_nine_components_above_eight_centres(vq):
    # The case that first showed the fault: a centre alone in its group of
    # eight, then a split that puts its copies in that group.
    data = _issue_case()
    want = ref.LindeBuzoGray_N(data, 10)
    got, (scored, skipped) = _run(1, lambda: vq.TLindeBuzoGray().LindeBuzoGray_N(data, 10))
    assert_same(got, want)
    assert skipped > 0


def test_lbg_resumes_large_clusters_from_partial_sums(vq, monkeypatch):
    # Clusters of hundreds of vectors whose first changed member often comes
    # late: their sums are taken up again from a partial sum kept part way
    # through the members, and split centres keep being dropped.
    data = _mixture(21, 4000, 5, groups=6)
    log = _SplitLog(monkeypatch)
    want = ref.LindeBuzoGray_N(data, 10)
    assert log.drops > 0
    for threads in (1, 2):
        got, (scored, skipped) = _run(threads, lambda: vq.TLindeBuzoGray().LindeBuzoGray_N(data, 10))
        assert_same(got, want)
        assert skipped > scored > 0


@pytest.mark.parametrize("seed, n, d, ncls, groups",
                         [(11, 600, 4, 12, 3), (12, 700, 8, 30, 5), (13, 480, 16, 20, 4), (19, 2400, 4, 66, 5)])
def test_k_means_drops_clusters_of_many_groups(vq, seed, n, d, ncls, groups):
    # A random codebook on clustered data: centres drawn into the same group
    # lose their members and fall below the drop threshold, renumbering the
    # centres of every later group.
    data = _mixture(seed, n, d, groups, quantum=0.25 if seed % 2 else 0.0)
    ref.srand(seed)
    start = ref.RandomInitPoint(data, ncls)
    want = ref.K_MeanGeneral(data, start)
    assert want.Cls < ncls
    holes = []
    for threads in (1, 2):
        got, (scored, skipped) = _run(
            threads, lambda: vq.TLindeBuzoGray().K_MeanGeneral(data, to_module(vq, start)), holes)
        assert_same(got, want)
        assert skipped > 0
    assert min(holes) > 0  # the drops' holes stay to the end of the run


def test_em_over_several_blocks(vq):
    # 4200 vectors: two full blocks of 2048 and a partial one; nine
    # components, so the codebook has two groups of bounds.
    rng = np.random.default_rng(7)
    label = rng.integers(0, 6, 4200)
    centres = rng.normal(0.0, 4.0, size=(6, 4))
    data = (centres[label] + rng.normal(size=(4200, 4)) * (0.5 + np.arange(6) % 3)[label][:, None]).tolist()
    want = ref.EM_Alg(data, 9)
    assert want.Cls >= 4
    for threads in (1, 2):
        got, (scored, skipped) = _run(threads, lambda: vq.TGaussianMixture().EM_Alg(data, 9))
        assert_same(got, want)
        assert skipped > 0
    assert vq.TGaussianMixture().Likelihood(data, got) == ref.Likelihood(data, ref.from_record(got))


# (seed, dimension, scale, rounding quantum, what the screen in floats can
# do): data in the floats' range decide almost all rescorings in floats; a
# coarse lattice, with centres drawn from its points, ties many vectors
# exactly between two centres on the first pass, which only the exact kernel
# can settle; values too large for floats' sums turn the screen off; values
# among the floats' subnormals leave its bounds too wide to decide much.
SCREEN_CASES = [
    (31, 6, 1.0, 0.0, "decides"),
    (32, 4, 1.0, 1.0, "ties"),
    (33, 6, 1e25, 0.0, "off"),
    (34, 6, 1e-41, 0.0, "subnormal"),
]


@pytest.mark.parametrize("seed, d, scale, quantum, expect", SCREEN_CASES, ids=lambda c: str(c))
def test_screen_in_floats_hands_close_calls_to_the_exact_kernel(vq, seed, d, scale, quantum, expect):
    data = (np.asarray(_mixture(seed, 1500, d, groups=6, quantum=quantum)) * scale).tolist()
    ref.srand(seed)
    start = ref.RandomInitPoint(data, 20)
    want = ref.K_MeanGeneral(data, start)
    for threads in (1, 3):
        with vt.threads(threads):
            native._reset_pass_counts()
            got = vq.TLindeBuzoGray().K_MeanGeneral(data, to_module(vq, start))
            counts = native._pass_counts()
        assert_same(got, want)
        rescored, exact = counts["rescored"], counts["exact_rescored"]
        if expect == "decides":
            assert 0 <= exact < rescored // 50
        elif expect == "ties":
            assert 0 < exact < rescored // 4
        elif expect == "off":
            assert exact == rescored > 0
        else:
            assert exact > rescored // 4


def test_screen_leaves_a_tie_with_a_later_centre_to_the_exact_kernel(vq):
    # Seventeen clusters on a line, 4 apart, each symmetric about its lattice
    # point so that the first pass brings the centres there exactly; a pair of
    # vectors half way between each two neighbours ties them, and the scan
    # keeps the first.  The data's mean lies nearer centre 8 than centre 7,
    # so in floats centre 8's bracket comes out a hair lower: only the check
    # against the vector's own centre stops the screen from taking it.
    rows = []
    for i in range(17):
        x = 4.0 * i
        rows += [[x, s, 0.0, 0.0] for s in (1.0, -1.0)] + [[x, 0.0, s, 0.0] for s in (1.0, -1.0)] * 2
        if i < 16:
            rows += [[x + 2, s, 0.0, 0.0] for s in (1.0, -1.0)]      # ties with the next cluster
            rows += [[x - 1, s, 0.0, 0.0] for s in (1.0, -1.0)] * 2  # and balance them
    start = ref.RModelStage()
    start.Cls = 17
    start.Mean = [[4.0 * i, 0.25, 0.0, 0.0] for i in range(17)]
    start.Flag = True
    want = ref.K_MeanGeneral(rows, start)
    assert want.Mean[7][0] == 28.0 and want.Mean[8][0] == 32.0
    native._reset_pass_counts()
    got = vq.TLindeBuzoGray().K_MeanGeneral(rows, to_module(vq, start))
    assert_same(got, want)
    assert native._pass_counts()["exact_rescored"] > 0


def test_lbg_works_out_the_split_copies_bounds_afresh(vq):
    # In the first pass of a run the split's copies jump to the means of
    # their halves; in the next, every vector that reaches the second test
    # has the bounds of the copies' groups worked out afresh in floats.
    # Those are bounds like the others, so the codebook is the
    # transcription's; the counter shows the path ran.
    data = _mixture(41, 900, 6, groups=9)
    want = ref.LindeBuzoGray_N(data, 24)
    assert want.Cls > 16
    for threads in (1, 3):
        with vt.threads(threads):
            native._reset_pass_counts()
            got = vq.TLindeBuzoGray().LindeBuzoGray_N(data, 24)
            counts = native._pass_counts()
        assert_same(got, want)
        assert counts["fresh_bounds"] > 0
