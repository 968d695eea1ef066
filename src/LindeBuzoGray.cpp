// Linde-Buzo-Gray vector quantiser with k-means refinement.
//
// Every result is bit-identical to the plain scalar loops in their natural
// order: each distance sums its components 0..D-1 in order, each cluster sum
// adds its vectors in data order.  The kernels (Nearest.h) do many of those
// independent sums at once and skip distances that provably cannot change an
// assignment; the bounds that prove it are carried from one k-means pass to
// the next and across split steps.
#include "LindeBuzoGray.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

#include "Checks.h"
#include "Nearest.h"
#include "Parallel.h"
#include "PassCounts.h"

namespace {

const double Mult = 0.01;  // a split moves the two copies by this share of the spread

std::invalid_argument Bad(const std::string& what) { return std::invalid_argument(what); }

}  // namespace

TLindeBuzoGray::TLindeBuzoGray() {}
TLindeBuzoGray::~TLindeBuzoGray() {}

namespace {

constexpr int kStride = 8;  // components between the checks of a limit

// The Euclidean distance from a to b over n components (squares added in
// component order), or +inf as soon as the running sum of squares exceeds
// `limit`: the sum only grows as squares are added, so the distance could
// only be larger.
double DistanceWithin(const double* a, const double* b, int n, double limit) {
    double sum = 0;
    int k = 0;
    while (k < n) {
        for (const int end = std::min(n, k + kStride); k < end; ++k) {
            const double d = a[k] - b[k];
            sum += d * d;
        }
        if (sum > limit) return std::numeric_limits<double>::infinity();
    }
    return std::sqrt(sum);
}

// The sums of squares of a[r] - b over n components for r < count (at most
// four), each in component order, four independent chains side by side.
// The additions stop once every sum exceeds `limit`, leaving sums above
// it: a sum only grows as squares are added, so DistanceWithin with this
// limit or any lower one is +inf exactly when the full sum exceeds it, and
// otherwise the root of the full sum, which is then what is left here.
void SumsWithin(const double* const* a, int count, const double* b, int n, double limit, double* sum) {
    double acc[4] = {};
    const double* x[4];
    for (int r = 0; r < 4; ++r) x[r] = a[std::min(r, count - 1)];
    int k = 0;
    while (k < n) {
        for (const int end = std::min(n, k + kStride); k < end; ++k)
            for (int r = 0; r < 4; ++r) {
                const double d = x[r][k] - b[k];
                acc[r] += d * d;
            }
        bool all = true;
        for (int r = 0; r < count; ++r) all = all && acc[r] > limit;
        if (all) break;
    }
    for (int r = 0; r < count; ++r) sum[r] = acc[r];
}

// The centres of a model in the order of the component they spread widest
// along, of the first D (ties by number), for the walk of the matching
// below; not usable where that component is not finite for every centre.
// Only the first D count: a caller's starting centres may carry more.
struct TComponentOrder {
    int K = 0;
    bool Usable = false;
    std::vector<int> Centre;    // centre numbers in that order
    std::vector<double> Value;  // their component K, ascending
};

TComponentOrder ComponentOrder(const RModelStage& M, int C, int D) {
    TComponentOrder O;
    O.Centre.resize(C);
    for (int j = 0; j < C; ++j) O.Centre[j] = j;
    if (C == 0 || D == 0) return O;
    double widest = -1;
    for (int k = 0; k < D; ++k) {
        double lo = M.Mean[0][k], hi = lo;
        for (int j = 1; j < C; ++j) lo = std::min(lo, M.Mean[j][k]), hi = std::max(hi, M.Mean[j][k]);
        if (hi - lo > widest) widest = hi - lo, O.K = k;
    }
    O.Usable = true;
    for (int j = 0; j < C; ++j) O.Usable = O.Usable && std::isfinite(M.Mean[j][O.K]);
    if (!O.Usable) return O;  // the walk then takes every candidate, in number order
    const int k = O.K;
    std::sort(O.Centre.begin(), O.Centre.end(),
              [&](int a, int b) { return M.Mean[a][k] < M.Mean[b][k] || (M.Mean[a][k] == M.Mean[b][k] && a < b); });
    O.Value.resize(C);
    for (int j = 0; j < C; ++j) O.Value[j] = M.Mean[O.Centre[j]][k];
    return O;
}

}  // namespace

double TLindeBuzoGray::EvklDistance(const double* Point1, const double* Point2, int size) {
    return DistanceWithin(Point1, Point2, size, std::numeric_limits<double>::infinity());
}

// Greedy matching of Mdl's centres, in order, to the nearest not yet matched
// centre of InitMdl (the first of equal distances); the sum of the matched
// distances.  An unmatched centre adds the starting bound 1e20, which never
// counts as convergence.  Map (when given) sends InitMdl's centres to the
// Mdl centres they became: that centre is nearly always the match, so it is
// scored first, and every other stops adding squares as soon as its sum is
// clearly beyond it.  The result is the same: the least (distance, index).
// With clear (when the centres are approximations within `slack` of other
// centres), *clear tells whether every choice beat each other candidate by
// more than twice the slack, rounding covered, so that the other centres
// would make the same matching.
double TLindeBuzoGray::ClastersDistance(const RModelStage& InitMdl, const RModelStage& Mdl,
                                        const std::vector<int>* Map, double slack, bool* clear) {
    if (Mdl.Cls <= 0) return 0.0;
    const int vsize = int(Mdl.Mean[0].size());
    const int OldC = InitMdl.Cls > 0 ? InitMdl.Cls : 0;
    std::vector<char> matched(OldC, 0);
    const TComponentOrder order = ComponentOrder(InitMdl, OldC, vsize);
    std::vector<int> from(Mdl.Cls, -1);
    if (Map)
        for (int c = 0; c < std::min(OldC, int(Map->size())); ++c)
            if ((*Map)[c] >= 0 && (*Map)[c] < Mdl.Cls) from[(*Map)[c]] = c;
    // A rival within this distance of a choice could take its place.
    const double rho = vqnear::Rho(vsize);
    const auto reach = [&](double d) { return clear ? (d + 2 * slack) * (1 + 4 * rho) + 1e-140 : d; };
    if (clear) *clear = true;
    double FullDis = 0;
    for (int i = 0; i < Mdl.Cls; ++i) {
        vqpar::Poll();  // Cls x Cls distances: long for large codebooks
        const double* centre = Mdl.Mean[i].data();
        double _min = 1e20, second = 1e20;
        int candidate = -1;
        const auto consider = [&](int j, double d) {
            if (d < _min || (d == _min && j < candidate)) {
                second = _min;
                _min = d, candidate = j;
            } else if (d < second) {
                second = d;
            }
        };
        const int first = from[i] >= 0 && !matched[from[i]] ? from[i] : -1;
        if (first >= 0) consider(first, EvklDistance(InitMdl.Mean[first].data(), centre, vsize));
        // Beyond this sum of squares the root exceeds the reach even after
        // rounding, so a centre can neither beat nor tie the choice (nor,
        // with clear, come near it).
        const auto limitNow = [&] {
            const double r = reach(_min);
            return r * r * (1 + 0x1p-48);
        };
        // The candidates walked outward from the centre in the order of the
        // component, nearest first, four at a time, their sums side by side
        // up to the limit as the first of them finds it; each is then taken
        // against the limit as it stands by then, which is no higher (the
        // least distance only falls), so that every distance is the one
        // DistanceWithin gives at that limit.  A side of the walk ends where
        // the square of the component's difference alone exceeds the limit:
        // the sum of squares only grows as squares are added, so that
        // candidate's sum would too, and every one beyond it is farther in
        // the component.  The candidates left out would have counted as
        // +inf, and the least (distance, index) and whether a rival came
        // within reach of it do not depend on the order of the candidates.
        const double at = centre[order.K];
        const bool walk = order.Usable && std::isfinite(at);
        int left = -1, right = 0;
        if (walk) {
            right = int(std::lower_bound(order.Value.begin(), order.Value.end(), at) - order.Value.begin());
            left = right - 1;
        }
        const auto square = [&](int slot) {
            const double d = at - order.Value[slot];
            return d * d;
        };
        const auto open = [&](int slot) { return !matched[order.Centre[slot]] && order.Centre[slot] != first; };
        while (true) {
            int js[4], n = 0;
            const double* rows[4];
            while (n < 4) {
                while (left >= 0 && !open(left)) --left;
                while (right < OldC && !open(right)) ++right;
                const double limit = limitNow();
                const bool toLeft = left >= 0 && !(walk && square(left) > limit);
                const bool toRight = right < OldC && !(walk && square(right) > limit);
                if (!toLeft && !toRight) break;
                const int slot = toLeft && (!toRight || !walk || square(left) <= square(right)) ? left-- : right++;
                js[n] = order.Centre[slot];
                rows[n] = InitMdl.Mean[js[n]].data();
                ++n;
            }
            if (n == 0) break;
            double sum[4];
            SumsWithin(rows, n, centre, vsize, limitNow(), sum);
            for (int q = 0; q < n; ++q)
                consider(js[q], sum[q] > limitNow() ? std::numeric_limits<double>::infinity() : std::sqrt(sum[q]));
        }
        if (candidate >= 0) matched[candidate] = 1;
        if (clear) *clear = *clear && _min < 1e20 && !(second <= reach(_min));
        FullDis += _min;
    }
    return FullDis;
}

RModelStage TLindeBuzoGray::RandomInitPoint(const TMatrix& SeqCoff, int NCls) {
    RModelStage Pnt{};
    for (int n : DrawDistinct(SeqCoff, NCls)) Pnt.Mean.emplace_back(SeqCoff.Row(n), SeqCoff.Row(n) + SeqCoff.D);
    Pnt.Flag = true;
    Pnt.Cls = NCls;
    return Pnt;
}

// NCls distinct indices of SeqCoff's vectors, drawn with rand() % N in turn.
std::vector<int> TLindeBuzoGray::DrawDistinct(const TMatrix& SeqCoff, int NCls) {
    vqcheck::ClusterCount(NCls);
    vqdata::RequireVectors(SeqCoff);
    const int num = SeqCoff.N;
    if (NCls > num)
        throw Bad("NCls (" + std::to_string(NCls) + ") exceeds the number of vectors (" + std::to_string(num) + ")");
    // A drawn index repeats a centre exactly when it is already taken; the
    // table answers that in O(1) where a scan of the drawn list would not.
    std::vector<char> taken(num, 0);
    std::vector<int> nPnt(NCls);
    for (int cnt = 0; cnt < NCls; ++cnt) {
        int n = rand() % num;
        while (taken[n]) n = rand() % num;
        taken[n] = 1;
        nPnt[cnt] = n;
    }
    return nPnt;
}

RArg TLindeBuzoGray::FirstClaster(const TMatrix& SeqCoff) {
    const int num = SeqCoff.N;
    const int vsize = SeqCoff.D;
    // The whole set as one cluster: the cluster sums give the same sums, in
    // the same vector order, as a component-by-component sweep.
    TClusterSums S = vqsums::SumClusters(SeqCoff, std::vector<int>(num, 0), 1);
    std::vector<double>& Mean = S.Sum;
    std::vector<double>& Var = S.SumSq;
    RArg DVar{};
    double Max = 0;
    for (int j = 0; j < vsize; ++j) {
        Mean[j] = Mean[j] / num;
        Var[j] = Var[j] / num - Mean[j] * Mean[j];
        if (Var[j] > Max) {
            Max = Var[j];
            DVar.maxVar = std::sqrt(Var[j]);
            DVar.indexCmp = j;
            DVar.indexCls = 0;
        }
    }
    DVar.Mean = std::move(Mean);
    DVar.Var = std::move(Var);
    return DVar;
}

// Every cluster's per-component variance over its members (the nearest-
// centre assignment of Mdl, through A), members in data order:
// Var[k * vsize + i].  An empty cluster's row stays 0 and so never counts as
// spread.
std::vector<double> TLindeBuzoGray::ClusterVariances(const TMatrix& SeqCoff, const RModelStage& Mdl, TAssignment& A) {
    const int vsize = SeqCoff.D;
    vqnear::AssignAll(SeqCoff, Mdl.Mean, Mdl.Cls, A);
    const TClusterSums& S = vqsums::SumClusters(SeqCoff, A.Label, A.Cache, Mdl.Cls);
    std::vector<double> Var(size_t(Mdl.Cls) * vsize, 0.0);
    for (int k = 0; k < Mdl.Cls; ++k) {
        if (S.Count[k] == 0) continue;
        const double numPntInCls = double(S.Count[k]);
        for (int i = 0; i < vsize; ++i) {
            const double mean = S.Sum[size_t(k) * vsize + i] / numPntInCls;
            Var[size_t(k) * vsize + i] = S.SumSq[size_t(k) * vsize + i] / numPntInCls - mean * mean;
        }
    }
    return Var;
}

// The cluster and component of largest variance, searched cluster by cluster
// and component by component with a strict comparison from 0, skipping the
// clusters marked in `skip` (when given).  indexCls stays -1 when no variance
// is above 0.
RArg TLindeBuzoGray::MaxVariances(const std::vector<double>& Var, int Cls, int vsize, const std::vector<char>* skip) {
    RArg DVar{};
    DVar.indexCls = -1;
    double Max = 0;
    for (int k = 0; k < Cls; ++k) {
        if (skip && (*skip)[k]) continue;
        for (int i = 0; i < vsize; ++i) {
            const double var = Var[size_t(k) * vsize + i];
            if (var > Max) {
                Max = var;
                DVar.maxVar = std::sqrt(var);
                DVar.indexCmp = i;
                DVar.indexCls = k;
            }
        }
    }
    return DVar;
}

RModelStage TLindeBuzoGray::__SetClasterPoint(const TMatrix& SeqCoff, const RModelStage& Mdl) {
    TAssignment A;
    std::vector<int> Map;
    return Pass(SeqCoff, Mdl, A, Map);
}

// One k-means pass: assign every vector to its nearest centre, then estimate
// each cluster's weight, mean and standard deviation.  Clusters with fewer
// than a tenth of the average membership are dropped, and so are empty ones,
// whose mean would be 0/0.  Map[c] is input cluster c's place in the result,
// -1 when dropped.
RModelStage TLindeBuzoGray::Pass(const TMatrix& SeqCoff, const RModelStage& Mdl, TAssignment& A,
                                 std::vector<int>& Map) {
    vqnear::AssignAll(SeqCoff, Mdl.Mean, Mdl.Cls, A);
    return Reestimate(vqsums::SumClusters(SeqCoff, A.Label, A.Cache, Mdl.Cls), SeqCoff.N, SeqCoff.D, Mdl.Cls, Map);
}

// The re-estimation of a pass from the sums of its C clusters over num
// vectors of dimension vsize.
RModelStage TLindeBuzoGray::Reestimate(const TClusterSums& S, int num, int vsize, int C, std::vector<int>& Map) {
    return Estimate(S, vsize, C, int(DropThreshold(num, C)), Map);
}

// The same with the drop threshold given.
RModelStage TLindeBuzoGray::Estimate(const TClusterSums& S, int vsize, int C, int limPoints, std::vector<int>& Map) {
    RModelStage NewMdl{};
    int RealNum = 0, indexCmp = -1, indexCls = -1;
    double Max = 0;
    std::vector<int> kept;
    Map.assign(C, -1);
    for (int i = 0; i < C; ++i) {
        const int n = S.Count[i];
        if (n == 0 || n < limPoints) continue;
        Map[i] = NewMdl.Cls;
        RealNum += n;
        kept.push_back(n);
        std::vector<double> mean(vsize), dev(vsize), lnDev(vsize);
        for (int j = 0; j < vsize; ++j) {
            mean[j] = S.Sum[size_t(i) * vsize + j] / n;
            double var = S.SumSq[size_t(i) * vsize + j] / n - mean[j] * mean[j];
            if (var < 0) var = 0;  // rounding residue of a constant component
            dev[j] = std::sqrt(var);
            lnDev[j] = std::log(dev[j]);
            if (dev[j] > Max) {
                Max = dev[j];
                indexCmp = j;
                indexCls = i;
            }
        }
        NewMdl.Mean.push_back(std::move(mean));
        NewMdl.Var.push_back(std::move(dev));
        NewMdl.lnVar.push_back(std::move(lnDev));
        ++NewMdl.Cls;
    }
    for (int n : kept) NewMdl.lnGaussPrb.push_back(std::log(double(n) / RealNum));
    NewMdl.indexCmp = indexCmp;
    NewMdl.indexCls = indexCls;
    NewMdl.maxVar = std::sqrt(Max);
    return NewMdl;
}

// K-means: Step (one re-estimation pass from the given model) until the
// centres move by no more than KMEAN_THRESH, or MAXITERRATION passes (or
// Stop's limits, when given).  Step leaves in *Map (when given) where each
// centre went (-1: dropped), which speeds up the matching of the centres.
// A caller that will discard any result of
// giveUpAt clusters or fewer passes it: passes never add clusters, so the run
// can end as soon as it has fallen that low.
RModelStage TLindeBuzoGray::Iterate(RModelStage InitMdl, const std::function<RModelStage(const RModelStage&)>& Step,
                                    const std::vector<int>* Map, RKMeansStop* Stop, int giveUpAt) {
    const double thresh = Stop ? Stop->Tol : KMEAN_THRESH;
    const int maxIter = Stop ? Stop->MaxIter : MAXITERRATION;
    int passes = 0;
    double FullDis;
    do {
        RModelStage Mdl = Step(InitMdl);
        FullDis = ClastersDistance(InitMdl, Mdl, Map);
        InitMdl = std::move(Mdl);
        ++passes;
        vqpar::Poll();
    } while (FullDis > thresh && passes < maxIter && InitMdl.Cls > giveUpAt);
    if (Stop) Stop->NIter = passes;
    InitMdl.Flag = true;
    return InitMdl;
}

// K-means on checked input.  A holds the bounds for InitMdl's centres (or
// none) and is left holding them for the result's.
//
// Between the first pass and the last, the centres come from the running
// sums (RunningSums.h): each pass adds and subtracts only the vectors that
// changed cluster, the assignment and the stop test check every decision
// against the centres' error bounds, and the result is made from the exact
// sums, so it is the same model, bit for bit, as passes on exact sums give.
RModelStage TLindeBuzoGray::Refine(const TMatrix& SeqCoff, RModelStage InitMdl, TAssignment& A, RKMeansStop* Stop,
                                   int giveUpAt) {
    std::vector<int> Map;
    if (!vqnear::KeepsBounds(SeqCoff.D))
        return Iterate(
            std::move(InitMdl),
            [&](const RModelStage& Old) {
                RModelStage Mdl = Pass(SeqCoff, Old, A, Map);
                vqnear::MoveCentres(A, Old.Mean, Old.Cls, Mdl.Mean, Map, SeqCoff.D);
                return Mdl;
            },
            &Map, Stop, giveUpAt);
    const double thresh = Stop ? Stop->Tol : KMEAN_THRESH;
    const int maxIter = Stop ? Stop->MaxIter : MAXITERRATION;
    // Running sums started afresh count no vector: every label is then made
    // afresh too, so that each is counted.
    if (!vqrun::Started(SeqCoff, A.Run, InitMdl.Cls)) A.Valid = false;
    vqrun::Start(SeqCoff, A.Run, InitMdl.Cls);
    A.CentreErr.assign(InitMdl.Cls, 0.0);  // the caller's centres are exact
    int passes = 0;
    bool moving;
    std::vector<double> err;
    do {
        vqnear::AssignAll(SeqCoff, InitMdl.Mean, InitMdl.Cls, A);
        RModelStage Mdl = RunningModel(A.Run, SeqCoff.N, SeqCoff.D, InitMdl.Cls, Map, err);
        moving = MovesBeyond(SeqCoff, A, InitMdl, Mdl, Map, err, thresh);
        vqnear::MoveCentres(A, InitMdl.Mean, InitMdl.Cls, Mdl.Mean, Map, SeqCoff.D, err);
        InitMdl = std::move(Mdl);
        ++passes;
        vqpar::Poll();
    } while (moving && passes < maxIter && InitMdl.Cls > giveUpAt);
    if (Stop) Stop->NIter = passes;
    // A run that fell to giveUpAt clusters is discarded by its caller.
    if (InitMdl.Cls > giveUpAt) InitMdl = ExactModel(SeqCoff, A, InitMdl.Cls, Map);
    InitMdl.Flag = true;
    return InitMdl;
}

// A pass's model from the running sums (A's labels counted in them, C
// clusters before the pass): the drop rule on the exact counts, and for the
// kept clusters the means only, which are all the next pass reads; Err[k]
// bounds kept cluster k's distance from its exact mean.
RModelStage TLindeBuzoGray::RunningModel(const TRunningSums& R, int num, int vsize, int C, std::vector<int>& Map,
                                         std::vector<double>& Err) {
    const int limPoints = int(DropThreshold(num, C));
    RModelStage Mdl{};
    Map.assign(C, -1);
    Err.clear();
    for (int i = 0; i < C; ++i) {
        const int n = R.Count[i];
        if (n == 0 || n < limPoints) continue;
        Map[i] = Mdl.Cls++;
        std::vector<double> mean(vsize);
        double e;
        vqrun::Mean(R, i, vsize, mean.data(), &e);
        Mdl.Mean.push_back(std::move(mean));
        Err.push_back(e);
    }
    return Mdl;
}

// Whether the exact centres moved by more than thresh (ClastersDistance from
// the centres before the pass to those after it), decided from the
// approximate ones when their errors cannot change the matching nor the
// comparison, and else from the exact centres.
bool TLindeBuzoGray::MovesBeyond(const TMatrix& SeqCoff, const TAssignment& A, const RModelStage& Old,
                                 const RModelStage& New, const std::vector<int>& Map,
                                 const std::vector<double>& NewErr, double thresh) {
    const int vsize = SeqCoff.D, OldC = Old.Cls;
    double oldMax = 0, newMax = 0;
    for (int c = 0; c < OldC; ++c) oldMax = std::max(oldMax, A.CentreErr[c]);
    for (double e : NewErr) newMax = std::max(newMax, e);
    const double rho = vqnear::Rho(vsize), slack = oldMax + newMax;
    // The matching of the running centres is the exact centres' when every
    // choice is clear by twice the errors.
    bool clear = false;
    if (New.Cls > 0) {
        const double FullDis = ClastersDistance(Old, New, &Map, slack, &clear);
        const double margin =
            (New.Cls * slack * (1 + 4 * rho) + FullDis * (4 * rho + New.Cls * 0x1p-51) + 1e-140) * (1 + 0x1p-40);
        if (clear && FullDis - margin > thresh) return true;
        if (clear && FullDis + margin <= thresh) return false;
    }
    // Undecided: the exact centres before the pass (the caller's, or the
    // means of the labels before it) and after it.
    vqcount::Add(vqcount::kExactStops, 1);
    std::vector<int> Before = A.Label;
    for (size_t m = 0; m < A.Moves.size(); ++m) Before[A.Moves[m]] = A.MovedFrom[m];
    RModelStage exactOld{}, exactNew{};
    exactOld.Cls = OldC;
    exactNew.Cls = New.Cls;
    std::vector<double> mean;
    std::vector<int> count;
    if (oldMax > 0) {
        vqrun::ExactMeans(SeqCoff, Before, OldC, mean, count);
        for (int c = 0; c < OldC; ++c)
            exactOld.Mean.emplace_back(mean.begin() + size_t(c) * vsize, mean.begin() + size_t(c + 1) * vsize);
    } else {
        exactOld.Mean.assign(Old.Mean.begin(), Old.Mean.begin() + OldC);
    }
    vqrun::ExactMeans(SeqCoff, A.Label, OldC, mean, count);
    exactNew.Mean.resize(New.Cls);
    for (int c = 0; c < OldC; ++c)
        if (Map[c] >= 0)
            exactNew.Mean[Map[c]].assign(mean.begin() + size_t(c) * vsize, mean.begin() + size_t(c + 1) * vsize);
    return ClastersDistance(exactOld, exactNew, &Map) > thresh;
}

// The model of the last pass from the exact (data-order) sums of its C
// clusters (A's labels, numbered after the pass; Map: the pass's drops),
// as the pass itself would have estimated it; the running sums become these.
RModelStage TLindeBuzoGray::ExactModel(const TMatrix& SeqCoff, TAssignment& A, int C, const std::vector<int>& Map) {
    const TClusterSums& S = vqsums::SumClusters(SeqCoff, A.Label, A.Cache, C);
    std::vector<int> same;
    RModelStage Mdl = Estimate(S, SeqCoff.D, C, 0, same);
    // indexCls names the cluster as numbered before the pass's drops.
    for (int c = 0; c < int(Map.size()); ++c)
        if (Map[c] >= 0 && Map[c] == Mdl.indexCls) {
            Mdl.indexCls = c;
            break;
        }
    vqrun::Reset(A.Run, A.Label, S.Count, S.Sum, SeqCoff.D);
    A.CentreErr.assign(C, 0.0);
    return Mdl;
}

RModelStage TLindeBuzoGray::KMeansWith(RModelStage InitMdl, int num, int vsize, const TClusterSumsOf& Sums,
                                       RKMeansStop* Stop) {
    std::vector<int> Map;
    return Iterate(
        std::move(InitMdl), [&](const RModelStage& Old) { return Reestimate(Sums(Old), num, vsize, Old.Cls, Map); },
        &Map, Stop);
}

RModelStage TLindeBuzoGray::K_MeanGeneral(const TMatrix& SeqCoff, RModelStage InitMdl) {
    vqdata::RequireVectors(SeqCoff);
    vqcheck::Centres(InitMdl, SeqCoff);
    TAssignment A;
    return Refine(SeqCoff, std::move(InitMdl), A);
}

RModelStage TLindeBuzoGray::K_MeanGeneral(const TMatrix& SeqCoff, RModelStage InitMdl, RKMeansStop& Stop) {
    vqdata::RequireVectors(SeqCoff);
    vqcheck::Centres(InitMdl, SeqCoff);
    TAssignment A;
    return Refine(SeqCoff, std::move(InitMdl), A, &Stop);
}

RModelStage TLindeBuzoGray::LindeBuzoGray_N(const TMatrix& SeqCoff, int NCls) {
    return LindeBuzoGray_N(SeqCoff, NCls, nullptr, nullptr);
}

RModelStage TLindeBuzoGray::LindeBuzoGray_N(const TMatrix& SeqCoff, int NCls, const std::function<void(int)>& Grown,
                                            RKMeansStop* Stop) {
    vqcheck::ClusterCount(NCls);
    if (SeqCoff.N > 0 && SeqCoff.D == 0) throw Bad("data set: the first vector is empty (dimension 0)");
    RModelStage Mdl{};

    // Fewer than 12 vectors per requested cluster cannot support the model.
    if (!ReliableSplitting(SeqCoff.N, NCls)) {
        Mdl.Flag = false;
        std::cout << "A reliability is not enough!" << std::endl;
        std::cout << "You need either more points or less clusters!" << std::endl;
        return Mdl;
    }

    RArg fCls = FirstClaster(SeqCoff);
    Mdl.Mean.push_back(fCls.Mean);
    if (NCls == 1) {
        Mdl.Flag = true;
        Mdl.Cls = 1;
        return Mdl;
    }
    Mdl.Mean.push_back(fCls.Mean);
    Mdl.Mean[0][fCls.indexCmp] += fCls.maxVar * Mult;
    Mdl.Mean[1][fCls.indexCmp] -= fCls.maxVar * Mult;
    Mdl.Cls = 2;
    TAssignment A;
    Mdl = Refine(SeqCoff, std::move(Mdl), A, Stop);
    if (Grown) Grown(Mdl.Cls);

    // Each step splits the widest cluster into two offset copies beside it
    // and refines.  A step that does not grow the codebook (k-means drops
    // the copies again) is rolled back and the widest cluster not yet tried
    // is split instead; any growth clears the tried set.  Each kept step adds
    // a cluster, and between kept steps each cluster is tried at most once,
    // so the loop ends.  The assignment bounds follow the codebook: when a
    // step is rolled back they are restored from a copy saved before it, or
    // dropped and made afresh by the next pass.  Many data sets never roll
    // a step back, or only once the codebook has grown (the real speech
    // frames of the benchmarks first do at 27 clusters), and a copy of every
    // vector's bounds before every step would cost more than all the passes
    // of some runs; so copies are made only once a step has been rolled back.
    const int vsize = SeqCoff.D;
    std::vector<double> Var = ClusterVariances(SeqCoff, Mdl, A);
    std::vector<char> tried(Mdl.Cls, 0);
    // Kept across the steps so that saving A copies into the storage of the
    // last save instead of allocating (and faulting in) tens of megabytes.
    // The rows of group bounds and the drift history, most of those bytes,
    // are not copied: the split replaces both anyway, writing the new rows
    // into this copy's storage and leaving the old ones here.
    TAssignment Before;
    bool saving = false;
    while (Mdl.Cls < NCls) {
        fCls = MaxVariances(Var, Mdl.Cls, vsize, &tried);
        if (fCls.indexCls < 0) {
            // Every cluster failed along its widest component (or has no
            // spread): try the other components of the clusters, widest first.
            if (!GrowAlongOtherComponents(SeqCoff, Mdl, Var, A, Before, Stop)) break;
        } else {
            bool made = true;
            RModelStage Next = TrySplit(SeqCoff, Mdl, fCls, A, Stop, saving ? &Before : nullptr, made);
            if (Next.Cls <= Mdl.Cls) {
                // A split proved to roll back was never made: A is as it was.
                if (made) {
                    if (saving)
                        std::swap(A, Before);
                    else
                        A = TAssignment{};
                }
                saving = true;
                tried[fCls.indexCls] = 1;
                continue;
            }
            Mdl = std::move(Next);
        }
        Var = ClusterVariances(SeqCoff, Mdl, A);
        tried.assign(Mdl.Cls, 0);
        if (Grown) Grown(Mdl.Cls);
    }
    Mdl.Flag = true;
    return Mdl;
}

// Mdl with two copies of centre fCls.indexCls appended, moved up and down by
// a hundredth of the spread along component fCls.indexCmp, refined by
// k-means; A goes from Mdl's centres to the result's.  A split that does not
// grow the codebook is rolled back: its run ends once it has fallen back to
// Mdl.Cls clusters, with a result of Mdl.Cls or fewer.  Before (when given)
// is left holding A as it was before the split.  A split that A's bounds
// prove would end that way after its first pass (RollsBack) is not made:
// `made` is set false, A and Before are left as they are, and Mdl is
// returned.
RModelStage TLindeBuzoGray::TrySplit(const TMatrix& SeqCoff, const RModelStage& Mdl, const RArg& fCls, TAssignment& A,
                                     RKMeansStop* Stop, TAssignment* Before, bool& made) {
    RModelStage Split{};
    Split.Cls = Mdl.Cls + 2;
    Split.Mean.reserve(Mdl.Cls + 2);
    Split.Mean.assign(Mdl.Mean.begin(), Mdl.Mean.begin() + Mdl.Cls);
    Split.Mean.push_back(Mdl.Mean[fCls.indexCls]);
    Split.Mean.push_back(Mdl.Mean[fCls.indexCls]);
    Split.Mean[Mdl.Cls][fCls.indexCmp] += fCls.maxVar * Mult;
    Split.Mean[Mdl.Cls + 1][fCls.indexCmp] -= fCls.maxVar * Mult;
    // Both copies lie at most this far from the split centre (each differs
    // from it in one component, by the offset as rounded there).
    const double offset =
        std::max(std::fabs(Split.Mean[Mdl.Cls][fCls.indexCmp] - Mdl.Mean[fCls.indexCls][fCls.indexCmp]),
                 std::fabs(Split.Mean[Mdl.Cls + 1][fCls.indexCmp] - Mdl.Mean[fCls.indexCls][fCls.indexCmp]));
    made = !RollsBack(SeqCoff, Mdl, Split, fCls.indexCls, offset, A);
    if (!made) {
        vqcount::Add(vqcount::kSkippedSplits, 1);
        if (Stop) Stop->NIter = 1;  // the passes the run would have made
        return Mdl;
    }
    vqnear::AddSplitCentres(A, fCls.indexCls, Mdl.Cls, offset, SeqCoff.D, Before);
    return Refine(SeqCoff, std::move(Split), A, Stop, Mdl.Cls);
}

// Whether the split of centre `split` into two copies `offset` away (the
// centres of Split) is sure to be rolled back after its first pass, by A's
// bounds for Mdl's centres.  That pass labels every vector by the scan of
// the C + 2 centres, and drops each cluster with fewer than
// lim = DropThreshold(N, C + 2) members.  Where SplitShares bounds two of
// the split centre's and the copies' members below lim, two clusters are
// dropped, the pass ends with C clusters or fewer and the run ends there
// (its giveUpAt is C).  The split's result is then rolled back whatever
// else the pass did: to skip the split leaves the same codebook and the
// same clusters to try next.
bool TLindeBuzoGray::RollsBack(const TMatrix& SeqCoff, const RModelStage& Mdl, const RModelStage& Split, int split,
                               double offset, TAssignment& A) {
    const long long lim = (long long)DropThreshold(SeqCoff.N, Mdl.Cls + 2);
    long long share[3];
    if (lim <= 0 || !vqnear::SplitShares(SeqCoff, Split.Mean, A, split, Mdl.Cls, offset, lim, share)) return false;
    return (share[0] < lim) + (share[1] < lim) + (share[2] < lim) >= 2;
}

// The fallback once every cluster has failed along its widest component: the
// remaining (cluster, component) pairs with spread, in decreasing order of
// variance (ties in cluster, then component order), are split in turn until
// one grows the codebook.  False when none does.
bool TLindeBuzoGray::GrowAlongOtherComponents(const TMatrix& SeqCoff, RModelStage& Mdl,
                                              const std::vector<double>& Var, TAssignment& A, TAssignment& Before,
                                              RKMeansStop* Stop) {
    const int vsize = SeqCoff.D;
    std::vector<std::pair<int, int>> pairs;  // (cluster, component)
    for (int k = 0; k < Mdl.Cls; ++k) {
        // The widest component (the first strict maximum) was tried already.
        int best = -1;
        double Max = 0;
        for (int i = 0; i < vsize; ++i)
            if (Var[size_t(k) * vsize + i] > Max) Max = Var[size_t(k) * vsize + i], best = i;
        for (int i = 0; i < vsize; ++i)
            if (i != best && Var[size_t(k) * vsize + i] > 0) pairs.emplace_back(k, i);
    }
    std::stable_sort(pairs.begin(), pairs.end(), [&](const std::pair<int, int>& a, const std::pair<int, int>& b) {
        return Var[size_t(a.first) * vsize + a.second] > Var[size_t(b.first) * vsize + b.second];
    });
    for (const auto& p : pairs) {
        RArg fCls{};
        fCls.indexCls = p.first;
        fCls.indexCmp = p.second;
        fCls.maxVar = std::sqrt(Var[size_t(p.first) * vsize + p.second]);
        bool made = true;
        RModelStage Next = TrySplit(SeqCoff, Mdl, fCls, A, Stop, &Before, made);
        if (Next.Cls > Mdl.Cls) {
            Mdl = std::move(Next);
            return true;
        }
        if (made) std::swap(A, Before);
    }
    return false;
}

RModelStage TLindeBuzoGray::RandomInitPoint(const TDataSet& SeqCoff, int NCls) {
    vqcheck::ClusterCount(NCls);
    RModelStage Pnt{};
    for (int n : DrawDistinct(vqdata::FromRows(SeqCoff), NCls)) Pnt.Mean.push_back(SeqCoff[n]);
    Pnt.Flag = true;
    Pnt.Cls = NCls;
    return Pnt;
}

void TLindeBuzoGray::Assign(const TMatrix& SeqCoff, const RModelStage& Codebook, int* label, double* distance) {
    vqcheck::Centres(Codebook, SeqCoff);
    const int D = SeqCoff.D;
    TAssignment A;
    vqnear::AssignAll(SeqCoff, Codebook.Mean, Codebook.Cls, A);
    vqpar::ForChunks((SeqCoff.N + 4095) / 4096, [&](int chunk) {
        for (int i = chunk * 4096; i < std::min(SeqCoff.N, (chunk + 1) * 4096); ++i) {
            label[i] = A.Label[i];
            distance[i] = EvklDistance(Codebook.Mean[label[i]].data(), SeqCoff.Row(i), D);
        }
    });
}
