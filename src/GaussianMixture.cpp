// Diagonal-covariance Gaussian mixture: log-domain arithmetic, component
// log-densities and posteriors, the data score and EM training.
//
// Exactness as in the quantiser: every per-component sum runs over the
// dimensions in order and every M-step sum over the vectors in order; SIMD
// lanes carry different components (densities) or dimensions (moments).
#include "GaussianMixture.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "Checks.h"
#include "Lanes.h"
#include "Parallel.h"

namespace {

// Work sizes, fixed by the work alone (never by the thread count): vectors
// per block of the E-step, vectors per parallel chunk of densities, and
// components per parallel chunk of moments.
const int kBlock = 2048;
const int kChunk = 64;
const int kCompChunk = 4;
// Mixtures with fewer components score every component of every vector.
const int kMinBoundedComponents = 4;

// ln sum_j e^lp[j] in double precision, from the largest term: the terms
// e^(lp[j] - top) added in index order.
//
// A term that provably cannot change the running sum s is not computed: with
// s = f 2^e (f in [1/2, 1)), the gaps next to s are at least 2^(e-54), so a
// term below 2^(e-55) rounds away.  The library's exp is within an ulp of
// e^arg, so arg < (e - 55) ln 2 - 1e-6 is enough; nearly every component of
// a large mixture lies that far below the top for any one vector.  Below
// -750 the exponential is 0 anyway (e^-745.14 is half the least subnormal).
double LogSumExp(const double* lp, int J) {
    // Four running maxima side by side rather than one chain of
    // dependent comparisons; the largest is the same whatever the grouping.
    const double lowest = -std::numeric_limits<double>::infinity();
    double m0 = lowest, m1 = lowest, m2 = lowest, m3 = lowest;
    int j = 0;
    for (; j + 4 <= J; j += 4) {
        m0 = std::max(m0, lp[j]);
        m1 = std::max(m1, lp[j + 1]);
        m2 = std::max(m2, lp[j + 2]);
        m3 = std::max(m3, lp[j + 3]);
    }
    for (; j < J; ++j) m0 = std::max(m0, lp[j]);
    const double top = std::max(std::max(m0, m1), std::max(m2, m3));
    double s = 0.0, below = -750.0;
    for (j = 0; j < J; ++j) {
        const double arg = lp[j] - top;
        if (arg < below) continue;
        s += std::exp(arg);
        int e;
        std::frexp(s, &e);
        below = std::max(-750.0, (e - 55) * M_LN2 - 1e-6);
    }
    return top + std::log(s);
}

}  // namespace

RPackedMixture PackMixture(const RModelStage& rms, int D) {
    RPackedMixture P;
    P.Cls = rms.Cls;
    P.D = D;
    P.Jp = (rms.Cls + kLanes - 1) / kLanes * kLanes;
    // Padding lanes get a harmless unit component; their results are never read.
    P.Mean.assign(size_t(D) * P.Jp, 0.0);
    P.Var.assign(size_t(D) * P.Jp, 1.0);
    P.lnVar.assign(size_t(D) * P.Jp, 0.0);
    P.lnGaussPrb.assign(P.Jp, 0.0);
    // A lane block of components at a time, so that the writes of each
    // dimension fill whole cache lines rather than stepping Jp apart.
    for (int j0 = 0; j0 < rms.Cls; j0 += kLanes) {
        const int j1 = std::min(rms.Cls, j0 + kLanes);
        for (int j = j0; j < j1; ++j) P.lnGaussPrb[j] = rms.lnGaussPrb[j];
        for (int k = 0; k < D; ++k) {
            const size_t at = size_t(k) * P.Jp;
            for (int j = j0; j < j1; ++j) {
                P.Mean[at + j] = rms.Mean[j][k];
                P.Var[at + j] = rms.Var[j][k];
                P.lnVar[at + j] = rms.lnVar[j][k];
            }
        }
    }
    return P;
}

double LogSum(const double* logs, size_t n) {
    double sum = LSMALL;
    for (size_t i = 0; i < n; ++i) sum = LAdd(sum, logs[i]);
    return sum;
}

namespace {

template <class V>
V Load(const double* p);
template <>
__attribute__((always_inline)) inline double Load<double>(const double* p) {
    return *p;
}
template <>
__attribute__((always_inline)) inline Quad Load<Quad>(const double* p) {
    return *reinterpret_cast<const QuadU*>(p);
}

// The density kernel of one vector x: -sum_k (lnVar_k + ((Mean_k - x_k) /
// Var_k)^2 / 2) over the D dimensions in order, for one component (V =
// double) or four side by side (V = Quad), the values of dimension k at
// m, v and lv + k * stride.  Every one-vector density of this unit is this
// sum, so a component's log-density is the same bits whichever loop asks.
// Inlined into each caller, and so into each of its instruction-set clones.
template <class V>
__attribute__((always_inline)) inline V DensitySum(const double* x, const double* m, const double* v,
                                                   const double* lv, int D, size_t stride) {
    V par = {};
    for (int k = 0; k < D; ++k, m += stride, v += stride, lv += stride) {
        const V Prb = (Load<V>(m) - x[k]) / Load<V>(v);
        par = par - (0.5 * Prb * Prb + Load<V>(lv));
    }
    return par;
}

// One component's log-density, exactly as its lane of ComponentLogDensities
// computes it.
double ExactLogDensity(const double* x, const RPackedMixture& P, int j) {
    return DensitySum<double>(x, P.Mean.data() + j, P.Var.data() + j, P.lnVar.data() + j, P.D, size_t(P.Jp)) +
           P.lnGaussPrb[j];
}

// dist2[j] = squared Euclidean distance of x to the mean of component j.
VQ_HOT void SquaredDistances(const double* x, const RPackedMixture& P, double* dist2) {
    for (int j0 = 0; j0 < P.Jp; j0 += kLanes) {
        Lanes acc = {};
        const double* m = P.Mean.data() + j0;
        for (int k = 0; k < P.D; ++k, m += P.Jp) {
            const Lanes d = *reinterpret_cast<const LanesU*>(m) - x[k];
            acc += d * d;
        }
        *reinterpret_cast<LanesU*>(dist2 + j0) = acc;
    }
}

// Upper bounds on the computed log-density of each component from the
// squared distance d2 of the vector to its mean:
//   ln w - sum_k ln s_k - (1/2) sum_k ((m_k - x_k) / s_k)^2
//     <= ln w - sum_k ln s_k - (1/2) d2 / max_k s_k^2,
// widened by 2e-9 of the magnitudes summed, far more than the rounding of
// the computed density (at most (D + 5) 2^-53 of them) and of the bound.
class TDensityBounds {
public:
    TDensityBounds(const RModelStage& rms, int D) {
        for (int j = 0; j < rms.Cls; ++j) {
            double lnv = 0, mag = std::fabs(rms.lnGaussPrb[j]), widest = 0;
            for (int k = 0; k < D; ++k) {
                lnv += rms.lnVar[j][k];
                mag += std::fabs(rms.lnVar[j][k]);
                widest = std::max(widest, rms.Var[j][k]);
            }
            Base.push_back(rms.lnGaussPrb[j] - lnv + 2e-9 * mag + 1e-300);
            Slope.push_back(0.5 * (1 - 4e-9) / (widest * widest));
        }
    }
    double Upper(int j, double d2) const { return Base[j] - Slope[j] * (d2 * (1 - 1e-9)); }

private:
    std::vector<double> Base, Slope;
};

// How far below the running sum s a log-density must provably lie for
// LAdd(s, it) to return s: its single-precision difference must fall below
// -30, and the double difference rounds by up to 2^-53 |s|.
inline double Negligible(double s) { return 30.0 + 1e-3 + 1e-9 * std::fabs(s); }

// LcPrb[j] = lnGaussPrb[j] - sum_k (lnVar[j][k] + ((Mean[j][k] - x[k]) / Var[j][k])^2 / 2),
// each component summing its dimensions in order.
VQ_HOT void ComponentLogDensities(const double* x, const RPackedMixture& P, double* LcPrb) {
    const int Jp = P.Jp;
    for (int j0 = 0; j0 < Jp; j0 += 4) {
        const Quad par = DensitySum<Quad>(x, P.Mean.data() + j0, P.Var.data() + j0, P.lnVar.data() + j0, P.D, Jp);
        *reinterpret_cast<QuadU*>(LcPrb + j0) = par + *reinterpret_cast<const QuadU*>(P.lnGaussPrb.data() + j0);
    }
}

// The same for kScoreBlock vectors at once (x[b] is vector b, its row of
// LcPrb starts at LcPrb + b * Jp): each part of the model is loaded once for
// all of them, so a model larger than the cache is read once per block of
// vectors rather than once per vector, and their sums, each in the
// dimensions' order as above, run side by side.  Four components a step
// keep the four vectors' sums in registers.
static_assert(kScoreBlock == 4, "one accumulator per vector of a block");

VQ_HOT void ComponentLogDensitiesBlock(const double* const* x, const RPackedMixture& P, double* LcPrb) {
    const int Jp = P.Jp;
    const double *x0 = x[0], *x1 = x[1], *x2 = x[2], *x3 = x[3];
    for (int j0 = 0; j0 < Jp; j0 += 4) {
        Quad p0 = {}, p1 = {}, p2 = {}, p3 = {};
        const double* m = P.Mean.data() + j0;
        const double* v = P.Var.data() + j0;
        const double* lv = P.lnVar.data() + j0;
        for (int k = 0; k < P.D; ++k, m += Jp, v += Jp, lv += Jp) {
            const Quad mk = *reinterpret_cast<const QuadU*>(m), vk = *reinterpret_cast<const QuadU*>(v),
                       lvk = *reinterpret_cast<const QuadU*>(lv);
            const Quad d0 = (mk - x0[k]) / vk, d1 = (mk - x1[k]) / vk, d2 = (mk - x2[k]) / vk, d3 = (mk - x3[k]) / vk;
            p0 = p0 - (0.5 * d0 * d0 + lvk);
            p1 = p1 - (0.5 * d1 * d1 + lvk);
            p2 = p2 - (0.5 * d2 * d2 + lvk);
            p3 = p3 - (0.5 * d3 * d3 + lvk);
        }
        const Quad w = *reinterpret_cast<const QuadU*>(P.lnGaussPrb.data() + j0);
        *reinterpret_cast<QuadU*>(LcPrb + j0) = p0 + w;
        *reinterpret_cast<QuadU*>(LcPrb + size_t(Jp) + j0) = p1 + w;
        *reinterpret_cast<QuadU*>(LcPrb + 2 * size_t(Jp) + j0) = p2 + w;
        *reinterpret_cast<QuadU*>(LcPrb + 3 * size_t(Jp) + j0) = p3 + w;
    }
}

// Rows to hold n vectors' log-densities: whole blocks of kScoreBlock.
int RoundUpToScoreBlock(int n) { return (n + kScoreBlock - 1) / kScoreBlock * kScoreBlock; }

// The posterior of a component for a vector, from its log-density and the
// vector's log-density under the mixture.  exp of anything below -750 rounds
// to 0 (e^-745.14 is half the least subnormal); the call would only take the
// slow path to say so.
inline double PstPrbState(double LcPrb, double total) {
    const double arg = LcPrb - total;
    return arg < -750.0 ? 0.0 : std::exp(arg);
}

// An upper bound, with no call, on the posterior that PstPrbState gives for
// arg = LcPrb - total < 0: with t = arg log2(e) rounded, 2^((int)t + 2) is at
// least 2^(t + 1) >= 2 e^arg (1 - 2^-40), more than the library's exp
// (within an ulp of e^arg) and its product with a weight can reach.
inline double PosteriorBound(double arg) {
    const int n = std::max(int(arg * 1.4426950408889634) + 2, -1022);
    const std::uint64_t bits = std::uint64_t(n + 1023) << 52;
    double bound;
    std::memcpy(&bound, &bits, sizeof bound);
    return bound;
}

// Posterior-weighted moments of a block of vectors, in vector order, added
// into the running sums of components j0..j1-1 (rows from j0 on):
// sum[j] += g[j], S1[j][i] += g[j] x[i] and S2[j][i] += g[j] (x[i] x[i]),
// with g[j] = PstPrbState(LcPrb[j], total) times the vector's weight.
//
// Most posteriors are far too small to change any sum they enter, and an
// addition that changes nothing may as well be skipped, exponential and
// all.  Half the gap next to a normal s is at least |s| 2^-54, and |round(g
// x)| <= g |x| (1 + 2^-52) + 2^-1075; so with G >= g (PosteriorBound), when
// G 2^55 max|x| + 2^-1020 lies below every |S1[j][i]| (and likewise for S2
// with max x*x, and for sum[j] with G alone) the vector's additions to
// component j provably change nothing.  The least |S1[j][i]| and S2[j][i] of
// each component are kept in Floor (two per component, from j0 on) and
// renewed whenever its sums change.  Posteriors of exactly 0 add nothing
// either (the sums are never -0).  Everything else is added as written.
struct TMomentBlock {
    const double* X;        // nb rows of D
    const double* X2;       // their squares, nb rows of D
    const double* MaxAbs;   // per row: max |x|, max x*x
    const double* LcPrb;    // nb rows of Jp component log-densities
    const double* Total;    // nb mixture log-densities
    const double* Weights;  // nb weights, or null for all 1
    int nb, D, Jp;
};

// The moment sums of one chunk of components, which only that chunk's
// thread writes.
struct TChunkMoments {
    TChunkMoments(int J, int D) : Sum(J), S1(size_t(J) * D), S2(size_t(J) * D), Floor(2 * size_t(J)) {}
    vqpar::TPrivateDoubles Sum, S1, S2, Floor;
};

// s1[i] += g * x[i] and s2[i] += g * x2[i] for i < D, each as written; sets
// floor to the least |s1[i]| and |s2[i]| afterwards.
VQ_HOT void AddScaled(double* s1, double* s2, double g, const double* x, const double* x2, int D, double* floor) {
    const double inf = std::numeric_limits<double>::infinity();
    Quad least1 = {inf, inf, inf, inf}, least2 = least1;
    int i = 0;
    for (; i + 4 <= D; i += 4) {
        const Quad t1 = *reinterpret_cast<QuadU*>(s1 + i) + g * *reinterpret_cast<const QuadU*>(x + i);
        const Quad t2 = *reinterpret_cast<QuadU*>(s2 + i) + g * *reinterpret_cast<const QuadU*>(x2 + i);
        *reinterpret_cast<QuadU*>(s1 + i) = t1;
        *reinterpret_cast<QuadU*>(s2 + i) = t2;
        const Quad a1 = t1 < 0 ? -t1 : t1, a2 = t2 < 0 ? -t2 : t2;
        least1 = a1 < least1 ? a1 : least1;
        least2 = a2 < least2 ? a2 : least2;
    }
    double f1 = std::min(std::min(least1[0], least1[1]), std::min(least1[2], least1[3]));
    double f2 = std::min(std::min(least2[0], least2[1]), std::min(least2[2], least2[3]));
    for (; i < D; ++i) {
        s1[i] += g * x[i];
        s2[i] += g * x2[i];
        f1 = std::min(f1, std::fabs(s1[i]));
        f2 = std::min(f2, std::fabs(s2[i]));
    }
    floor[0] = f1;
    floor[1] = f2;
}

// s1[i] += g * x[i] alone, as AddScaled adds it; floor[0] as there.
VQ_HOT void AddScaledFirst(double* s1, double g, const double* x, int D, double* floor) {
    const double inf = std::numeric_limits<double>::infinity();
    Quad least1 = {inf, inf, inf, inf};
    int i = 0;
    for (; i + 4 <= D; i += 4) {
        const Quad t1 = *reinterpret_cast<QuadU*>(s1 + i) + g * *reinterpret_cast<const QuadU*>(x + i);
        *reinterpret_cast<QuadU*>(s1 + i) = t1;
        const Quad a1 = t1 < 0 ? -t1 : t1;
        least1 = a1 < least1 ? a1 : least1;
    }
    double f1 = std::min(std::min(least1[0], least1[1]), std::min(least1[2], least1[3]));
    for (; i < D; ++i) {
        s1[i] += g * x[i];
        f1 = std::min(f1, std::fabs(s1[i]));
    }
    floor[0] = f1;
}

// With S2 null the second moments are left out, and so is their part of
// the test that skips a vector's additions: a skipped addition is one that
// would change nothing, so sum and S1 come out the same either way.
VQ_HOT void AccumulateMoments(const TMomentBlock& B, int j0, int j1, double* sum, double* S1, double* S2,
                              double* Floor) {
    const bool second = S2 != nullptr;
    const int D = B.D;
    for (int v = 0; v < B.nb; ++v) {
        const double* x = B.X + size_t(v) * D;
        const double* x2 = B.X2 + size_t(v) * D;
        const double* lp = B.LcPrb + size_t(v) * B.Jp;
        const double total = B.Total[v], w = B.Weights ? B.Weights[v] : 1.0;
        // The bound's factors for this vector: 2^54 G times 1, 2 max|x|, 2 max x*x.
        const double c0 = w * 0x1p54, c1 = c0 * (2 * B.MaxAbs[2 * v]), c2 = c0 * (2 * B.MaxAbs[2 * v + 1]);
        for (int j = j0; j < j1; ++j) {
            const double arg = lp[j] - total;
            if (arg < -750.0) continue;  // a posterior of 0
            double* floor = Floor + 2 * (j - j0);
            if (arg < 0) {
                const double G = PosteriorBound(arg);
                if (sum[j - j0] > G * c0 + 0x1p-1020 && floor[0] > G * c1 + 0x1p-1020 &&
                    (!second || floor[1] > G * c2 + 0x1p-1020))
                    continue;
            }
            const double gj = B.Weights ? PstPrbState(lp[j], total) * w : PstPrbState(lp[j], total);
            if (gj == 0) continue;
            sum[j - j0] += gj;
            if (second)
                AddScaled(S1 + size_t(j - j0) * D, S2 + size_t(j - j0) * D, gj, x, x2, D, floor);
            else
                AddScaledFirst(S1 + size_t(j - j0) * D, gj, x, D, floor);
        }
    }
}

// A vector's log-density for the statistics: the E-step's log-sum, unless
// that lies within LAdd's reach (30) of the floor it starts from, where the
// floor distorts it; then the exact log-sum-exp of its J component
// log-densities lp.
double ReportedLogDensity(double total, const double* lp, int J) {
    return total < LSMALL + 31.0 ? LogSumExp(lp, J) : total;
}

// Weights have no magnitude limit of their own (only their ratios matter to
// the M-step), so a weighted sum can overflow where a count of vectors
// cannot: such sums are refused rather than trained on.
void RequireFiniteWeightedSums(const REMSums& S) {
    bool finite = std::isfinite(S.Num) && std::isfinite(S.SumLogDensity) && std::isfinite(S.ExactLogDensity);
    for (const std::vector<double>* v : {&S.Sum, &S.S1, &S.S2})
        for (double x : *v) finite = finite && std::isfinite(x);
    if (!finite)
        throw std::invalid_argument(
            "sample_weight: the weighted sums of the data overflow a float; scale the weights down "
            "(a common factor changes no mean, deviation or mixing weight)");
}

// Keeps the components whose deviation exceeds the floor in every dimension
// (a NaN deviation fails the test too); the others go to Drops.
RModelStage DropCollapsed(RModelStage rms, std::vector<RCollapse>* Drops) {
    RModelStage kept{};
    for (int j = 0; j < rms.Cls; ++j) {
        int bad = -1;
        for (size_t k = 0; k < rms.Var[j].size() && bad < 0; ++k)
            if (!(rms.Var[j][k] > kDevFloor)) bad = int(k);
        if (bad >= 0) {
            Drops->push_back({j, bad, 0, rms.Var[j][bad], rms.Mean[j][bad]});
            continue;
        }
        kept.lnGaussPrb.push_back(rms.lnGaussPrb[j]);
        kept.Mean.push_back(std::move(rms.Mean[j]));
        kept.Var.push_back(std::move(rms.Var[j]));
        kept.lnVar.push_back(std::move(rms.lnVar[j]));
        ++kept.Cls;
    }
    return kept;
}

// Squares of the rows [v0, v1) of a block starting at row b0, and per row
// the largest |x| and x*x, for AccumulateMoments.
void PrepareMoments(const TMatrix& X, int b0, int v0, int v1, double* Sq, double* MaxAbs) {
    const int vsize = X.D;
    for (int v = v0; v < v1; ++v) {
        const double* x = X.Row(b0 + v);
        double* x2 = &Sq[size_t(v) * vsize];
        double m1 = 0, m2 = 0;
        for (int i = 0; i < vsize; ++i) {
            x2[i] = x[i] * x[i];
            m1 = std::max(m1, std::fabs(x[i]));
            m2 = std::max(m2, x2[i]);
        }
        MaxAbs[2 * v] = m1;
        MaxAbs[2 * v + 1] = m2;
    }
}

// Log-densities of the `count` (at most kScoreBlock) vectors from _time on:
// row v of LcPrb (Jp entries apart) gets vector _time + v's log-density under
// each component, total[v] its log-density under the mixture.  The rows'
// log-sums run side by side, each over the components in order.  Unless
// `count` is 1, LcPrb holds kScoreBlock rows: the spare ones are scratch.
void PrbState(const TMatrix& SeqCoff, const RPackedMixture& rms, double* LcPrb, int _time, int count, double* total) {
    for (int v = 0; v < count; ++v) total[v] = LSMALL;
    if (rms.Cls <= 0) return;
    if (count == 1) {
        ComponentLogDensities(SeqCoff.Row(_time), rms, LcPrb);
    } else {
        // A short block repeats its last vector in the spare rows.
        const double* x[kScoreBlock];
        for (int b = 0; b < kScoreBlock; ++b) x[b] = SeqCoff.Row(_time + std::min(b, count - 1));
        ComponentLogDensitiesBlock(x, rms, LcPrb);
    }
    for (int j = 0; j < rms.Cls; ++j)
        for (int v = 0; v < count; ++v) total[v] = LAdd(total[v], LcPrb[size_t(v) * rms.Jp + j]);
}

// The two per-vector phases of a block's E-step that both E-steps share
// (the moments between them are AccumulateMoments).  First, for rows [v0,
// v1) of the block starting at row b0: their component log-densities (rows
// Jp apart in Post) and mixture log-densities (Total), and the squares and
// largest magnitudes that AccumulateMoments reads.
void BlockDensities(const TMatrix& X, const RPackedMixture& P, int b0, int v0, int v1, double* Post, double* Total,
                    double* Sq, double* MaxAbs) {
    for (int v = v0; v < v1; v += kScoreBlock)
        PrbState(X, P, Post + size_t(v) * P.Jp, b0 + v, std::min(kScoreBlock, v1 - v), &Total[v]);
    PrepareMoments(X, b0, v0, v1, Sq, MaxAbs);
}

// Then the scores of the block's nb vectors, in vector order, added into the
// running ones: the data score (log-additions), the sum of log-densities,
// the same with the exact log-densities of vectors near the floor, and the
// vectors below the floor.  A vector of weight w counts as w vectors: w p in
// the summed densities, w ln p in the sum of logs; weight 0 leaves it out.
struct RBlockScores {
    double Score = LSMALL, SumLogDensity = 0.0, Exact = 0.0, Floored = 0.0, Weight = 0.0;
};

void AddBlockScores(const double* Total, const double* Post, int Jp, int J, int nb, const double* Weights,
                    RBlockScores& s) {
    if (!Weights) {
        for (int v = 0; v < nb; ++v) {
            s.Score = LAdd(s.Score, Total[v]);
            s.SumLogDensity += Total[v];
            const double e = ReportedLogDensity(Total[v], Post + size_t(v) * Jp, J);
            s.Exact += e;
            s.Floored += e < LSMALL;
        }
        return;
    }
    for (int v = 0; v < nb; ++v) {
        const double w = Weights[v];
        s.Weight += w;
        if (w == 0) continue;
        s.Score = LAdd(s.Score, Total[v] + std::log(w));
        s.SumLogDensity += w * Total[v];
        const double e = ReportedLogDensity(Total[v], Post + size_t(v) * Jp, J);
        s.Exact += w * e;
        if (e < LSMALL) s.Floored += w;
    }
}

}  // namespace

TGaussianMixture::TGaussianMixture() : lbg(new TLindeBuzoGray()) {}

TGaussianMixture::~TGaussianMixture() { delete lbg; }

double TGaussianMixture::Likelihood(const TMatrix& SeqCoff, const RModelStage& rms) {
    if (rms.Cls < 0) throw std::invalid_argument("model: Cls must not be negative, got " + std::to_string(rms.Cls));
    // An empty data set scores the floor of the log domain whatever the
    // model holds: no row of it is read.
    if (SeqCoff.N == 0) return LSMALL;
    vqcheck::ScoredMixture(rms, SeqCoff);
    const RPackedMixture P = PackMixture(rms, SeqCoff.D);
    const int num = SeqCoff.N, J = rms.Cls;
    const TDensityBounds B(rms, SeqCoff.D);

    // A vector's log-density is the log-addition, in component order, of its
    // component log-densities; a component more than 30 below the running
    // sum leaves it unchanged.  So a vector's densities are bounded first
    // (by its squared distances to the means, no divisions), the component
    // of the highest bound is computed exactly, and every other is computed
    // only when its bound does not prove it negligible where it enters the
    // sum.  When the bounds prove nothing, all are computed.
    auto bounded = [&](const double* x, double* dist2) -> std::pair<bool, double> {
        SquaredDistances(x, P, dist2);
        int top = 0;
        for (int j = 0; j < J; ++j) {
            dist2[j] = B.Upper(j, dist2[j]);
            if (dist2[j] > dist2[top]) top = j;
        }
        const double best = ExactLogDensity(x, P, top);
        if (!(best > LSMALL + 1e3)) return {false, 0.0};
        // What the components before `top` can have summed to: each
        // log-addition adds at most ln 2 (0.7 with rounding) to the larger.
        double before = LSMALL;
        for (int j = 0; j < top; ++j) before = std::max(before, dist2[j]);
        if (top > 0) before += 0.7 * top;
        if (!(before < best - Negligible(best))) return {false, 0.0};
        double sum = best;  // LAdd(anything 30 or more below, best) is best
        for (int j = top + 1; j < J; ++j)
            if (!(dist2[j] < sum - Negligible(sum))) sum = LAdd(sum, ExactLogDensity(x, P, j));
        return {true, sum};
    };

    // The vectors' densities are independent and computed in parallel, a
    // block at a time; their log-additions run in vector order.
    std::vector<double> total(std::min(num, kBlock));
    double sum = LSMALL;
    for (int b0 = 0; b0 < num; b0 += kBlock) {
        const int nb = std::min(kBlock, num - b0);
        vqpar::ForChunks((nb + kChunk - 1) / kChunk, [&](int chunk) {
            std::vector<double> LcPrb(size_t(kScoreBlock) * P.Jp), dist2(P.Jp);
            for (int v = chunk * kChunk; v < std::min(nb, (chunk + 1) * kChunk); ++v) {
                if (J >= kMinBoundedComponents) {
                    const std::pair<bool, double> got = bounded(SeqCoff.Row(b0 + v), dist2.data());
                    if (got.first) {
                        total[v] = got.second;
                        continue;
                    }
                }
                PrbState(SeqCoff, P, LcPrb.data(), b0 + v, 1, &total[v]);
            }
        });
        for (int v = 0; v < nb; ++v) sum = LAdd(sum, total[v]);
    }
    return sum;
}

RModelStage TGaussianMixture::EM_Alg(const TMatrix& SetVectors, int NCls) {
    vqcheck::ClusterCount(NCls);
    vqdata::RequireVectors(SetVectors);
    vqcheck::Spread(SetVectors);
    RModelStage rms = lbg->LindeBuzoGray_N(SetVectors, NCls);
    if (!rms.Flag) return rms;  // too few vectors: the driver has said so
    // A one-centre codebook carries its centre only; one re-estimation pass
    // gives it the whole set's deviations and the weight ln 1.
    if (rms.Cls == 1 && rms.Var.empty()) rms = lbg->__SetClasterPoint(SetVectors, rms);
    // A zero deviation would make every posterior NaN, so such components go
    // before the first E-step, by the rule the M-step applies.
    const int codebookCls = rms.Cls;
    std::vector<RCollapse> lost;
    rms = DropCollapsed(std::move(rms), &lost);
    if (rms.Cls == 0) vqcheck::EveryComponentLost(SetVectors, NCls, /*atStart=*/true, kDevFloor, lost);
    std::vector<int> started;  // codebook indices of the components training starts from
    for (size_t j = 0, l = 0; j < size_t(codebookCls); ++j) {
        if (l < lost.size() && lost[l].Component == int(j))
            ++l;
        else
            started.push_back(int(j));
    }
    REMResult run = Train(SetVectors, std::move(rms), REMOptions());
    // Training can still lose every component; the empty model it then
    // returns is no trained model.
    if (run.Model.Cls == 0) {
        for (RCollapse& c : run.Drops) c.Component = started[c.Component];
        vqcheck::EveryComponentLost(SetVectors, NCls, /*atStart=*/false, kDevFloor, run.Drops);
    }
    run.Model.Flag = run.Model.Cls > 0;
    return std::move(run.Model);
}

TEStep TGaussianMixture::OrderedEStep(const TMatrix& SetVectors, const double* Weights, bool Second) {
    auto Post = std::make_shared<std::vector<double>>();
    auto Sq = std::make_shared<std::vector<double>>(), MaxAbs = std::make_shared<std::vector<double>>();
    auto Total = std::make_shared<std::vector<double>>();
    return [&SetVectors, Weights, Second, Post, Sq, MaxAbs, Total](const RModelStage& rms, REMSums& out) {
        // E-step fused with the moment sums of the M-step, a block of
        // vectors at a time: the posteriors of the block in parallel across
        // vectors; then the moments in parallel across components, each
        // component adding the block's vectors in order, beside the score's
        // log-additions in vector order.  No table of all posteriors is kept.
        const int num = SetVectors.N, vsize = SetVectors.D;
        const RPackedMixture P = PackMixture(rms, vsize);
        const int J = rms.Cls;
        out.Sum.assign(J, 0.0);
        out.S1.assign(size_t(J) * vsize, 0.0);
        out.S2.assign(size_t(J) * vsize, 0.0);
        RBlockScores scores;
        const int maxBlock = std::min(num, kBlock);
        Post->resize(size_t(RoundUpToScoreBlock(maxBlock)) * P.Jp);
        Sq->resize(size_t(maxBlock) * vsize);
        MaxAbs->resize(2 * size_t(maxBlock));
        Total->resize(maxBlock);
        const int nCompChunks = (J + kCompChunk - 1) / kCompChunk;
        std::vector<TChunkMoments> Moments;
        for (int chunk = 0; chunk < nCompChunks; ++chunk) Moments.emplace_back(kCompChunk, vsize);
        for (int b0 = 0; b0 < num; b0 += kBlock) {
            const int nb = std::min(kBlock, num - b0);
            vqpar::ForChunks((nb + kChunk - 1) / kChunk, [&](int chunk) {
                BlockDensities(SetVectors, P, b0, chunk * kChunk, std::min(nb, (chunk + 1) * kChunk), Post->data(),
                               Total->data(), Sq->data(), MaxAbs->data());
            });
            // A weight multiplies every posterior of its vector, so that the
            // moments take the vector that many times over.
            const TMomentBlock B{
                SetVectors.Row(b0),
                Sq->data(),
                MaxAbs->data(),
                Post->data(),
                Total->data(),
                Weights ? Weights + b0 : nullptr,
                nb,
                vsize,
                P.Jp,
            };
            vqpar::ForChunks(nCompChunks + 1, [&](int chunk) {
                if (chunk == nCompChunks) {
                    AddBlockScores(Total->data(), Post->data(), P.Jp, J, nb, B.Weights, scores);
                    return;
                }
                // Each chunk adds into sums of its own (see TChunkMoments).
                TChunkMoments& M = Moments[chunk];
                const int j0 = chunk * kCompChunk;
                AccumulateMoments(B, j0, std::min(J, j0 + kCompChunk), M.Sum.data(), M.S1.data(),
                                  Second ? M.S2.data() : nullptr, M.Floor.data());
            });
        }
        for (int chunk = 0; chunk < nCompChunks; ++chunk) {
            const int j0 = chunk * kCompChunk, nj = std::min(J, j0 + kCompChunk) - j0;
            std::copy_n(Moments[chunk].Sum.data(), nj, &out.Sum[j0]);
            std::copy_n(Moments[chunk].S1.data(), size_t(nj) * vsize, &out.S1[size_t(j0) * vsize]);
            std::copy_n(Moments[chunk].S2.data(), size_t(nj) * vsize, &out.S2[size_t(j0) * vsize]);
        }
        out.Score = scores.Score;
        out.SumLogDensity = scores.SumLogDensity;
        out.ExactLogDensity = scores.Exact;
        out.Floored = scores.Floored;
        out.Num = Weights ? scores.Weight : num;
        if (Weights) RequireFiniteWeightedSums(out);
    };
}

REMSums TGaussianMixture::Statistics(const TMatrix& SetVectors, const RModelStage& rms, const double* Weights,
                                     bool Second) {
    vqcheck::Mixture(rms, SetVectors);
    REMSums S;
    OrderedEStep(SetVectors, Weights, Second)(rms, S);
    return S;
}

RModelStage MStep(const REMSums& S, int vsize, double RegCovar, std::vector<int>* Kept, std::vector<RCollapse>* Drops,
                  int Iter) {
    const int J = int(S.Sum.size());
    const double num = S.Num;
    const std::vector<double>&sum = S.Sum, &S1 = S.S1, &S2 = S.S2;
    RModelStage NewRms{};
    if (Kept) Kept->clear();
    for (int j = 0; j < J; ++j) {
        std::vector<double> current_m, current_d, current_ld;
        bool dropped = false;
        for (int i = 0; i < vsize; ++i) {
            const double par_m = S1[size_t(j) * vsize + i] / sum[j];
            // Adding a RegCovar of 0 changes no variance (-0 becomes +0, and
            // both deviations are dropped alike).
            const double par_d = std::sqrt(S2[size_t(j) * vsize + i] / sum[j] - par_m * par_m + RegCovar);
            const double par_ld = std::log(par_d);
            if (!(par_d > kDevFloor)) {
                if (Drops) Drops->push_back({j, i, Iter, par_d, par_m});
                dropped = true;
                break;
            }
            current_m.push_back(par_m);
            current_d.push_back(par_d);
            current_ld.push_back(par_ld);
        }
        if (dropped) continue;
        NewRms.lnGaussPrb.push_back(std::log(sum[j] / num));
        NewRms.Mean.push_back(std::move(current_m));
        NewRms.Var.push_back(std::move(current_d));
        NewRms.lnVar.push_back(std::move(current_ld));
        ++NewRms.Cls;
        if (Kept) Kept->push_back(j);
    }
    return NewRms;
}

void BlockSums(const TMatrix& X, const RPackedMixture& P, int b0, int nb, RBlockScratch& W, REMSums& out) {
    const int vsize = X.D, J = P.Cls;
    W.Post.resize(size_t(RoundUpToScoreBlock(nb)) * P.Jp);
    W.Sq.resize(size_t(nb) * vsize);
    W.MaxAbs.resize(2 * size_t(nb));
    W.Total.resize(nb);
    BlockDensities(X, P, b0, 0, nb, W.Post.data(), W.Total.data(), W.Sq.data(), W.MaxAbs.data());
    out.Sum.assign(J, 0.0);
    out.S1.assign(size_t(J) * vsize, 0.0);
    out.S2.assign(size_t(J) * vsize, 0.0);
    W.Floor.assign(2 * size_t(J), 0.0);
    const TMomentBlock B{
        X.Row(b0), W.Sq.data(), W.MaxAbs.data(), W.Post.data(), W.Total.data(), nullptr, nb, vsize, P.Jp,
    };
    // A few components at a time over the block, as the ordered E-step
    // does, so that their sums stay in the first-level cache.
    for (int j0 = 0; j0 < J; j0 += kCompChunk)
        AccumulateMoments(B, j0, std::min(J, j0 + kCompChunk), &out.Sum[j0], &out.S1[size_t(j0) * vsize],
                          &out.S2[size_t(j0) * vsize], &W.Floor[2 * size_t(j0)]);
    RBlockScores scores;
    AddBlockScores(W.Total.data(), W.Post.data(), P.Jp, J, nb, nullptr, scores);
    out.Score = scores.Score;
    out.SumLogDensity = scores.SumLogDensity;
    out.ExactLogDensity = scores.Exact;
    out.Floored = scores.Floored;
    out.Num = nb;
}

REMResult TGaussianMixture::Train(const TMatrix& SetVectors, RModelStage rms, const REMOptions& Options) {
    vqcheck::Mixture(rms, SetVectors);
    return Train(std::move(rms), SetVectors.D, Options, OrderedEStep(SetVectors, Options.Weights));
}

REMResult TGaussianMixture::Train(RModelStage rms, int vsize, const REMOptions& Options, const TEStep& EStep) {
    REMResult result;
    // gain: what the stop rule holds against Tol, the last scored iteration's
    // gain over the one before (the first over -1000), and 100 (go on) after
    // an iteration that dropped a component and so was not scored.
    double gain = 100.0, lastScore = -1000.0, lastMean = -std::numeric_limits<double>::infinity();
    int iter = 0;
    for (int j = 0; j < rms.Cls; ++j) result.Kept.push_back(j);
    REMSums S;
    std::vector<int> kept;
    do {
        EStep(rms, S);
        const double score = S.Score;
        // The mean of the vectors' log-densities as the E-step sums them
        // (a vector below its floor counts at the floor and takes no part),
        // which EM climbs and the stop rule follows; and the mean of their
        // true log-densities, which the history and the observer report.
        // The two are the same bits when no vector comes near the floor.  A
        // vector whose log-density overflows has none, and no mean can be
        // reported.
        const double climbedMean = S.SumLogDensity / S.Num;
        const double meanLogDensity = S.ExactLogDensity / S.Num;
        if (Options.Stop == REMOptions::MeanGain && !std::isfinite(S.ExactLogDensity))
            throw std::invalid_argument(
                "data: a vector lies too far from every component for its density to be represented "
                "(its log-density overflows)");

        result.Floored = S.Floored;
        const size_t dropsBefore = result.Drops.size();
        RModelStage NewRms = MStep(S, vsize, Options.RegCovar, &kept, &result.Drops, iter + 1);
        // Components are known by their place in the start.
        for (size_t d = dropsBefore; d < result.Drops.size(); ++d)
            result.Drops[d].Component = result.Kept[result.Drops[d].Component];
        for (size_t k = 0; k < kept.size(); ++k) result.Kept[k] = result.Kept[kept[k]];
        result.Kept.resize(kept.size());

        // Score the model that entered this iteration, unless it lost a component.
        const bool scored = NewRms.Cls == rms.Cls;
        if (scored) {
            if (Options.Stop == REMOptions::EmAlg) {
                gain = score - lastScore;
                result.History.push_back(score);
            } else {
                gain = climbedMean - lastMean;
                lastMean = climbedMean;
                result.History.push_back(meanLogDensity);
            }
            lastScore = score;
        } else {
            gain = 100.0;
        }
        rms = std::move(NewRms);
        ++iter;
        // A model with no component left has nothing to train: another
        // E-step would sum nothing (and index empty tables) until MaxIter.
        // The caller sees the empty model and says what collapsed.
        if (rms.Cls == 0) break;
        if (Options.Observe && !Options.Observe(iter, rms.Cls, scored, score, meanLogDensity)) break;
    } while (gain > Options.Tol && iter < Options.MaxIter);
    result.Converged = !(gain > Options.Tol);
    result.NIter = iter;
    result.Model = std::move(rms);
    return result;
}

void TGaussianMixture::ScoreSamples(const TMatrix& SeqCoff, const RPackedMixture& P, double* logDensity,
                                    double* posterior) {
    const int J = P.Cls;
    const double halfLn2Pi = 0.5 * SeqCoff.D * std::log(2.0 * M_PI);
    const int N = SeqCoff.N;
    vqpar::ForChunks((N + kChunk - 1) / kChunk, [&](int chunk) {
        std::vector<double> Block(size_t(kScoreBlock) * P.Jp);
        const int n1 = std::min(N, (chunk + 1) * kChunk);
        for (int n0 = chunk * kChunk; n0 < n1; n0 += kScoreBlock) {
            // A short last block repeats its last vector in the spare rows.
            const double* x[kScoreBlock];
            for (int b = 0; b < kScoreBlock; ++b) x[b] = SeqCoff.Row(std::min(n0 + b, n1 - 1));
            ComponentLogDensitiesBlock(x, P, Block.data());
            for (int n = n0; n < std::min(n1, n0 + kScoreBlock); ++n) {
                const double* LcPrb = Block.data() + size_t(n - n0) * P.Jp;
                const double lse = LogSumExp(LcPrb, J);
                logDensity[n] = lse - halfLn2Pi;
                if (posterior)
                    for (int j = 0; j < J; ++j) {
                        const double arg = LcPrb[j] - lse;
                        posterior[size_t(n) * J + j] = arg < -750.0 ? 0.0 : std::exp(arg);
                    }
            }
        }
    });
}

void TGaussianMixture::LogLikelihoodRatio(const TMatrix& X, const RModelStage& model, const RModelStage& ubm, int Top,
                                          double* llr) {
    const RModelStage* one = &model;
    LogLikelihoodRatios(X, &one, 1, ubm, Top, llr);
}

namespace {

// The models of a verifier laid out for top-C scoring: for component j and
// dimension k, the four values of every model side by side (entry
// (j * D + k) * Mp + m), so that one lane follows one model through the
// same chosen component and a vector's C components cost C * D / 4 steps
// for four models, each lane summing its dimensions in order exactly as
// ExactLogDensity does.
struct RModelLanes {
    int M = 0, Mp = 0, D = 0;
    std::vector<double> Mean, Var, lnVar;  // Cls x D x Mp
    std::vector<double> lnGaussPrb;        // Cls x Mp
};

RModelLanes PackModelLanes(const RModelStage* const* models, int M, int Cls, int D) {
    RModelLanes P;
    P.M = M;
    P.Mp = (M + 3) / 4 * 4;
    P.D = D;
    // Padding lanes hold a unit component; their results are never read.
    const size_t cells = size_t(Cls) * D * P.Mp;
    P.Mean.assign(cells, 0.0);
    P.Var.assign(cells, 1.0);
    P.lnVar.assign(cells, 0.0);
    P.lnGaussPrb.assign(size_t(Cls) * P.Mp, 0.0);
    for (int m = 0; m < M; ++m) {
        const RModelStage& rms = *models[m];
        for (int j = 0; j < Cls; ++j) {
            P.lnGaussPrb[size_t(j) * P.Mp + m] = rms.lnGaussPrb[j];
            for (int k = 0; k < D; ++k) {
                const size_t at = (size_t(j) * D + k) * P.Mp + m;
                P.Mean[at] = rms.Mean[j][k];
                P.Var[at] = rms.Var[j][k];
                P.lnVar[at] = rms.lnVar[j][k];
            }
        }
    }
    return P;
}

// lm[c * Mp + m] = log-density of component best[c] of model m at x.
VQ_HOT void ChosenLogDensities(const double* x, const RModelLanes& P, const int* best, int C, double* lm) {
    const int D = P.D, Mp = P.Mp;
    for (int c = 0; c < C; ++c) {
        const size_t base = size_t(best[c]) * D * Mp;
        for (int m0 = 0; m0 < Mp; m0 += 4) {
            const Quad par = DensitySum<Quad>(x, P.Mean.data() + base + m0, P.Var.data() + base + m0,
                                              P.lnVar.data() + base + m0, D, Mp);
            *reinterpret_cast<QuadU*>(lm + size_t(c) * Mp + m0) =
                par + *reinterpret_cast<const QuadU*>(P.lnGaussPrb.data() + size_t(best[c]) * Mp + m0);
        }
    }
}

}  // namespace

void TGaussianMixture::LogLikelihoodRatios(const TMatrix& X, const RModelStage* const* models, int M,
                                           const RModelStage& ubm, int Top, double* llr) {
    for (int m = 0; m < M; ++m) vqcheck::Mixture(*models[m], X);
    vqcheck::Mixture(ubm, X);
    const int Ju = ubm.Cls, N = X.N;
    const bool all = Top <= 0 || Top >= Ju;
    if (!all)
        for (int m = 0; m < M; ++m)
            if (models[m]->Cls != Ju)
                throw std::invalid_argument("top needs models of as many components as the UBM");
    const RPackedMixture Pu = PackMixture(ubm, X.D);
    std::vector<RPackedMixture> Pm;
    RModelLanes Lm;
    if (all)
        for (int m = 0; m < M; ++m) Pm.push_back(PackMixture(*models[m], X.D));
    else
        Lm = PackModelLanes(models, M, Ju, X.D);
    int widest = 0;
    for (const RPackedMixture& P : Pm) widest = std::max(widest, P.Jp);
    // The (D/2) ln 2 pi that both densities leave out cancels in the ratio.
    // Each block of kScoreBlock vectors is scored on the UBM once, and that
    // score (its log-sum, or its Top best components) serves every model.
    vqpar::ForChunks((N + kChunk - 1) / kChunk, [&](int chunk) {
        std::vector<double> lu(size_t(kScoreBlock) * Pu.Jp), lm(size_t(kScoreBlock) * widest);
        std::vector<double> chosen(all ? 0 : size_t(Top) * Lm.Mp), one(all ? 0 : Top), best(all ? 0 : Top);
        std::vector<int> order(Ju), picked(all ? 0 : Top);
        const int n1 = std::min(N, (chunk + 1) * kChunk);
        for (int n0 = chunk * kChunk; n0 < n1; n0 += kScoreBlock) {
            // A short last block repeats its last vector in the spare rows.
            const double* x[kScoreBlock];
            for (int b = 0; b < kScoreBlock; ++b) x[b] = X.Row(std::min(n0 + b, n1 - 1));
            ComponentLogDensitiesBlock(x, Pu, lu.data());
            const int nb = std::min(n1, n0 + kScoreBlock) - n0;
            if (all) {
                double lseU[kScoreBlock];
                for (int b = 0; b < nb; ++b) lseU[b] = LogSumExp(lu.data() + size_t(b) * Pu.Jp, Ju);
                for (int m = 0; m < M; ++m) {
                    ComponentLogDensitiesBlock(x, Pm[m], lm.data());
                    for (int b = 0; b < nb; ++b)
                        llr[size_t(m) * N + n0 + b] =
                            LogSumExp(lm.data() + size_t(b) * Pm[m].Jp, Pm[m].Cls) - lseU[b];
                }
                continue;
            }
            for (int b = 0; b < nb; ++b) {
                const double* lub = lu.data() + size_t(b) * Pu.Jp;
                // The Top best UBM components, highest first, ties to the lower index.
                for (int j = 0; j < Ju; ++j) order[j] = j;
                std::partial_sort(order.begin(), order.begin() + Top, order.end(),
                                  [&](int a, int c) { return lub[a] > lub[c] || (lub[a] == lub[c] && a < c); });
                for (int c = 0; c < Top; ++c) {
                    picked[c] = order[c];
                    best[c] = lub[order[c]];
                }
                const double lseU = LogSumExp(best.data(), Top);
                ChosenLogDensities(x[b], Lm, picked.data(), Top, chosen.data());
                for (int m = 0; m < M; ++m) {
                    for (int c = 0; c < Top; ++c) one[c] = chosen[size_t(c) * Lm.Mp + m];
                    llr[size_t(m) * N + n0 + b] = LogSumExp(one.data(), Top) - lseU;
                }
            }
        }
    });
}
