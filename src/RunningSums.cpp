#include "RunningSums.h"

#include <algorithm>
#include <cmath>

#include "ClusterSums.h"
#include "Lanes.h"

namespace vqrun {

namespace {

constexpr int kMovesAhead = 4;  // moves between a row's fetch and its addition

// A value at least v (rounding of the few operations on a bound covered).
inline double Above(double v) { return v + std::fabs(v) * 0x1p-40; }

}  // namespace

// Compares sizes only, not the data or D. C must be the current cluster count, or Start discards
// the sums.
bool Started(const TMatrix& X, const TRunningSums& R, int C) {
    return int(R.Counted.size()) == X.N && int(R.Count.size()) == C;
}

void Start(const TMatrix& X, TRunningSums& R, int C) {
    if (Started(X, R, C)) return;
    const int N = X.N, D = X.D;
    R.Count.assign(C, 0);
    R.Sum.assign(size_t(C) * D, 0.0);
    R.Ops.assign(C, 0.0);
    R.Mass.assign(C, 0.0);
    R.Counted.assign(N, -1);
    R.Norm.resize(N);
    // The computed length is within (D + 1) roundings of the true one.
    const double up = 1 + (D + 2) * 0x1p-52 + 0x1p-40;
    for (int i = 0; i < N; ++i) {
        const double* x = X.Row(i);
        double s = 0;
        for (int k = 0; k < D; ++k) s += x[k] * x[k];
        R.Norm[i] = std::sqrt(s) * up;
    }
}

void Apply(const TMatrix& X, TRunningSums& R, const std::vector<int>& Label, const std::vector<int>& Moves) {
    const int D = X.D, n = int(Moves.size());
    for (int m = 0; m < n; ++m) {
        // The moved rows lie scattered through the data: each one's lines
        // are fetched a few moves before it is added.
        if (m + kMovesAhead < n) {
            const int ahead = Moves[m + kMovesAhead];
            FetchLines(X.Row(ahead), D);
            __builtin_prefetch(R.Norm.data() + ahead);
            __builtin_prefetch(R.Counted.data() + ahead);
        }
        const int i = Moves[m];
        const int from = R.Counted[i], to = Label[i];
        if (from == to) continue;
        const double* x = X.Row(i);
        if (from >= 0) {
            double* s = &R.Sum[size_t(from) * D];
            for (int k = 0; k < D; ++k) s[k] -= x[k];
            --R.Count[from];
            R.Ops[from] += 1;
        }
        if (to >= 0) {
            double* s = &R.Sum[size_t(to) * D];
            for (int k = 0; k < D; ++k) s[k] += x[k];
            ++R.Count[to];
            R.Ops[to] += 1;
            R.Mass[to] = Above(R.Mass[to] + R.Norm[i]);
        }
        R.Counted[i] = to;
    }
}

// Needs a prior Start, since Counted and Norm are indexed here without being resized.
void Reset(TRunningSums& R, const std::vector<int>& Label, const std::vector<int>& Count,
           const std::vector<double>& Sum, int D) {
    const int C = int(Count.size());
    R.Count = Count;
    R.Sum.assign(Sum.begin(), Sum.begin() + size_t(C) * D);
    R.Ops.assign(C, 0.0);
    R.Mass.assign(C, 0.0);
    // The data-order sum itself took one addition per member, so Ops restarts at the count, not at
    // zero.
    for (int c = 0; c < C; ++c) R.Ops[c] = Count[c];
    for (size_t i = 0; i < Label.size(); ++i) {
        R.Counted[i] = Label[i];
        if (Label[i] >= 0) R.Mass[Label[i]] += R.Norm[i];
    }
    // Each of the n additions above rounds by at most a relative 2^-53.
    for (int c = 0; c < C; ++c) R.Mass[c] = Above(R.Mass[c] * (1 + (Count[c] + 1) * 0x1p-52));
}

// Cluster c must have members, as a zero count divides by zero. For example, 100 members at Reset,
// then 3 leaving and 2 joining, give Ops 105 and n 99, so the factor before Mass / n is 206 x
// 2^-52.
void Mean(const TRunningSums& R, int c, int D, double* mean, double* err) {
    const double n = R.Count[c];
    const double* s = &R.Sum[size_t(c) * D];
    for (int k = 0; k < D; ++k) mean[k] = s[k] / n;
    // Data-order sums and running sums each lie within (their additions) x
    // 2^-53 x Mass of the true sum, the divisions add 2^-53 of each mean.
    *err = Above((R.Ops[c] + n + 2) * 0x1p-52 * R.Mass[c] / n);
}

void ExactMeans(const TMatrix& X, const std::vector<int>& Label, int C, std::vector<double>& Mean,
                std::vector<int>& Count) {
    TClusterSums S = vqsums::SumClusters(X, Label, C);
    Mean = std::move(S.Sum);
    for (int c = 0; c < C; ++c)
        for (int k = 0; k < X.D; ++k) Mean[size_t(c) * X.D + k] = Mean[size_t(c) * X.D + k] / S.Count[c];
    // Moved only now because the divisions above still read S.Count.
    Count = std::move(S.Count);
}

void Renumber(TRunningSums& R, const std::vector<int>& Map, int OldC, int D) {
    if (int(R.Count.size()) != OldC) return;
    const vqsums::TRenumbering shape = vqsums::ShapeOf(Map, OldC);
    if (shape.Identity) return;  // the usual pass: no cluster dropped
    const int NewC = shape.NewC;
    TRunningSums S;
    S.Count.assign(NewC, 0);
    S.Sum.assign(size_t(NewC) * D, 0.0);
    S.Ops.assign(NewC, 0.0);
    S.Mass.assign(NewC, 0.0);
    for (int c = 0; c < OldC; ++c) {
        const int to = Map[c];
        if (to < 0) continue;
        // Copies rather than adds, so Map must not send two old clusters to the same number.
        S.Count[to] = R.Count[c];
        S.Ops[to] = R.Ops[c];
        S.Mass[to] = R.Mass[c];
        std::copy_n(&R.Sum[size_t(c) * D], D, &S.Sum[size_t(to) * D]);
    }
    // With Map {0, -1, 1}, vectors of cluster 2 become counted in 1 and those of cluster 1 in
    // none, so a later Apply adds the latter without subtracting them anywhere.
    for (int& l : R.Counted) l = l >= 0 ? Map[l] : -1;
    R.Count = std::move(S.Count);
    R.Sum = std::move(S.Sum);
    R.Ops = std::move(S.Ops);
    R.Mass = std::move(S.Mass);
}

// Sum is stored cluster by cluster, so growing it at the end leaves existing rows in place and
// Counted valid.
void AddTwo(TRunningSums& R, int C, int D) {
    if (int(R.Count.size()) != C) return;
    R.Count.resize(C + 2, 0);
    R.Sum.resize(size_t(C + 2) * D, 0.0);
    R.Ops.resize(C + 2, 0.0);
    R.Mass.resize(C + 2, 0.0);
}

}  // namespace vqrun
