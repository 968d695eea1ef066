#include "ClusterSums.h"

#include <algorithm>

#include "Lanes.h"
#include "Parallel.h"
#include "PassCounts.h"

namespace {

constexpr int kCheckpointEvery = 32;  // members per checkpoint of a cluster's running sums
constexpr int kScanChunk = 8192;      // vectors per chunk of the scan for changed members
constexpr int kAhead = 8;             // rows between a prefetch and the addition of the row

// Where a chunk of the cluster sums stands for one of its clusters: the
// sums of components k0..k1-1 so far (rows of k1 - k0), the members added,
// and the index of the last of them.
struct TRunning {
    double* Sum;
    double* SumSq;
    int Added;
    int After;
};

// Adds components k0..k1-1 of every vector i >= from whose cluster has a
// slot (slot >= 0) and which comes after the slot's last added member, in
// data order, into the slot's running sums.  With checkpoints, every
// kCheckpointEvery-th member's index and sums are written to them.
VQ_HOT void AddInOrder(const TMatrix& X, const int* label, const int* slot, const int* cluster, int from, int k0,
                       int k1, TRunning* run, std::vector<int>* checkAt, std::vector<double>* checkSums) {
    const int W = k1 - k0, D = X.D;
    long long rows = 0;
    for (int i = from; i < X.N; ++i) {
        // The rows wanted are scattered through the data, too far apart for
        // the hardware to see a stream: ask for the row kAhead places on now,
        // when it is wanted, so that its lines are in by the time it is added.
        if (i + kAhead < X.N && slot[label[i + kAhead]] >= 0) FetchLines(X.Row(i + kAhead) + k0, W);
        const int r = slot[label[i]];
        if (r < 0 || i <= run[r].After) continue;
        rows += k0 == 0;
        const double* x = X.Row(i) + k0;
        double* s = run[r].Sum;
        double* q = run[r].SumSq;
        for (int k = 0; k < W; ++k) {
            s[k] += x[k];
            q[k] += x[k] * x[k];
        }
        if (checkAt && ++run[r].Added % kCheckpointEvery == 0) {
            const int c = cluster[r], at = run[r].Added / kCheckpointEvery - 1;
            if (k0 == 0) checkAt[c][at] = i;
            double* saved = &checkSums[c][size_t(at) * 2 * D];
            std::copy_n(s, W, saved + k0);
            std::copy_n(q, W, saved + D + k0);
        }
    }
    vqcount::Add(vqcount::kRowsResummed, rows);
}

// Cluster sums that one chunk adds into alone: rows of `width` components.
struct TPrivateSums {
    TPrivateSums(int rows, int width) : Sum(size_t(rows) * width), SumSq(size_t(rows) * width) {}
    vqpar::TPrivateDoubles Sum, SumSq;
};

}  // namespace

namespace vqsums {

namespace {

// Per cluster c: Count[c], its members by Label, and First[c], the first
// vector that joined or left it relative to Before (every vector, when
// Before is null); N when none did.
void ScanChanges(const std::vector<int>& Label, const int* Before, int C, std::vector<int>& Count,
                 std::vector<int>& First) {
    const int N = int(Label.size()), nChunks = (N + kScanChunk - 1) / kScanChunk;
    std::vector<int> count(size_t(nChunks) * C, 0), first(size_t(nChunks) * C, N);
    vqpar::ForChunks(nChunks, [&](int chunk) {
        int* n = &count[size_t(chunk) * C];
        int* f = &first[size_t(chunk) * C];
        for (int i = chunk * kScanChunk; i < std::min(N, (chunk + 1) * kScanChunk); ++i) {
            const int now = Label[i], before = Before ? Before[i] : -1;
            if (now < 0 && before < 0) continue;  // counted in no cluster
            if (now >= 0) ++n[now];
            if (now != before) {
                if (now >= 0) f[now] = std::min(f[now], i);
                if (before >= 0) f[before] = std::min(f[before], i);
            }
        }
    });
    Count.assign(C, 0);
    First.assign(C, N);
    for (int chunk = 0; chunk < nChunks; ++chunk)
        for (int c = 0; c < C; ++c) {
            Count[c] += count[size_t(chunk) * C + c];
            First[c] = std::min(First[c], first[size_t(chunk) * C + c]);
        }
}

// Sums the clusters marked in `dirty` into S, given their member counts and
// first changed members (ScanChanges); with checkpoints (CheckAt and
// CheckSums of C clusters, or null), each from its last checkpoint before
// the first change, the later checkpoints rewritten.  Each cluster's sums
// run over its members in data order, whoever computes them, so the work
// can be split any way: by clusters, so that each thread reads only the
// rows of its own clusters, in memory order; or, when one cluster holds too
// much of the work for that, by components, each thread streaming every
// dirty row.
void SumDirty(const TMatrix& X, const std::vector<int>& Label, int C, const std::vector<char>& dirty,
              const std::vector<int>& Count, const std::vector<int>& First, TClusterSums& S,
              std::vector<std::vector<int>>* CheckAt, std::vector<std::vector<double>>* CheckSums) {
    const int D = X.D;
    std::vector<int> todo, kept(C, 0);  // kept: checkpoints still valid
    std::vector<long long> work(C, 0);
    for (int c = 0; c < C; ++c) {
        if (!dirty[c]) continue;
        todo.push_back(c);
        S.Count[c] = Count[c];
        if (CheckAt) {
            std::vector<int>& at = (*CheckAt)[c];
            kept[c] = int(std::lower_bound(at.begin(), at.end(), First[c]) - at.begin());
            at.resize(Count[c] / kCheckpointEvery);
            (*CheckSums)[c].resize(at.size() * 2 * D);
        }
        work[c] = Count[c] - (long long)kept[c] * kCheckpointEvery + 1;
    }
    if (todo.empty()) return;
    // Clusters shared out largest first, each to the least loaded part.
    const int nShares = std::max(1, std::min(vqpar::NumThreads(), int(todo.size()) * 2));
    std::vector<long long> load(nShares, 0);
    std::vector<int> part(C, -1), bySize(todo);
    std::stable_sort(bySize.begin(), bySize.end(), [&](int a, int b) { return work[a] > work[b]; });
    long long total = 0;
    for (int c : bySize) {
        const int t = int(std::min_element(load.begin(), load.end()) - load.begin());
        part[c] = t;
        load[t] += work[c];
        total += work[c];
    }
    const bool byClusters = *std::max_element(load.begin(), load.end()) * nShares <= total * 5 / 4;
    if (!byClusters)
        for (int c : todo) part[c] = 0;
    const int nParts = byClusters ? nShares : 1, block = byClusters ? D : (D + nShares - 1) / nShares;
    const int nBlocks = (D + block - 1) / block;
    vqpar::ForChunks(nParts * nBlocks, [&](int chunk) {
        const int p = chunk / nBlocks, k0 = (chunk % nBlocks) * block, k1 = std::min(D, k0 + block), W = k1 - k0;
        // slot[-1] is -1 too: a vector labelled -1 is added nowhere.
        std::vector<int> slots(C + 1, -1), mine;
        int* slot = slots.data() + 1;
        for (int c : todo)
            if (part[c] == p) slot[c] = int(mine.size()), mine.push_back(c);
        TPrivateSums P(int(mine.size()), W);
        std::vector<TRunning> run(mine.size());
        int from = X.N;
        for (size_t r = 0; r < mine.size(); ++r) {
            const int c = mine[r], k = kept[c];
            run[r] = {P.Sum.data() + r * W, P.SumSq.data() + r * W, k * kCheckpointEvery, -1};
            if (k > 0) {
                const double* saved = &(*CheckSums)[c][size_t(k - 1) * 2 * D];
                std::copy_n(saved + k0, W, run[r].Sum);
                std::copy_n(saved + D + k0, W, run[r].SumSq);
                run[r].After = (*CheckAt)[c][k - 1];
            }
            from = std::min(from, run[r].After + 1);
        }
        AddInOrder(X, Label.data(), slot, mine.data(), from, k0, k1, run.data(), CheckAt ? CheckAt->data() : nullptr,
                   CheckSums ? CheckSums->data() : nullptr);
        for (size_t r = 0; r < mine.size(); ++r) {
            const int c = mine[r];
            std::copy_n(run[r].Sum, W, &S.Sum[size_t(c) * D + k0]);
            std::copy_n(run[r].SumSq, W, &S.SumSq[size_t(c) * D + k0]);
        }
    });
}

}  // namespace

TClusterSums SumClusters(const TMatrix& X, const std::vector<int>& Label, int C) {
    TClusterSums S;
    S.Count.assign(C, 0);
    S.Sum.assign(size_t(C) * X.D, 0.0);
    S.SumSq.assign(size_t(C) * X.D, 0.0);
    std::vector<int> count, first;
    ScanChanges(Label, nullptr, C, count, first);
    SumDirty(X, Label, C, std::vector<char>(C, 1), count, first, S, nullptr, nullptr);
    return S;
}

const TClusterSums& SumClusters(const TMatrix& X, const std::vector<int>& Label, TSumsCache& A, int C) {
    const int N = X.N, D = X.D;
    TClusterSums& S = A.Sums;
    if (int(A.SumsValid.size()) != C || int(A.Summed.size()) != N || int(A.CheckAt.size()) != C) {
        A.SumsValid.assign(C, 0);
        A.Summed.assign(N, -1);
        A.Changed.clear();
        A.CheckAt.assign(C, {});
        A.CheckSums.assign(C, {});
        S.Count.assign(C, 0);
        S.Sum.assign(size_t(C) * D, 0.0);
        S.SumSq.assign(size_t(C) * D, 0.0);
    }
    // A cluster is dirty when a vector joined or left it since its sums
    // were taken.  When the assignment marked none, nothing is re-added.
    std::vector<char> dirty(C);
    bool any = false;
    for (int c = 0; c < C; ++c) {
        dirty[c] = !A.SumsValid[c] || (int(A.Changed.size()) == C ? A.Changed[c] : 1);
        any = any || dirty[c];
    }
    if (any) {
        std::vector<int> count, first;
        ScanChanges(Label, A.Summed.data(), C, count, first);
        for (int c = 0; c < C; ++c) {
            dirty[c] = !A.SumsValid[c] || first[c] < N;
            if (!A.SumsValid[c]) first[c] = 0;  // no sums to resume from
        }
        SumDirty(X, Label, C, dirty, count, first, S, &A.CheckAt, &A.CheckSums);
        A.Summed = Label;
    }
    A.SumsValid.assign(C, 1);
    A.Changed.assign(C, 0);
    return S;
}

void AddTwo(TSumsCache& A, int C, int D) {
    if (A.SumsValid.empty()) return;
    A.SumsValid.resize(C + 2, 0);
    A.Changed.resize(C + 2, 0);
    A.Sums.Count.resize(C + 2, 0);
    A.Sums.Sum.resize(size_t(C + 2) * D, 0.0);
    A.Sums.SumSq.resize(size_t(C + 2) * D, 0.0);
    A.CheckAt.resize(C + 2);
    A.CheckSums.resize(C + 2);
}

TRenumbering ShapeOf(const std::vector<int>& Map, int OldC) {
    TRenumbering R;
    for (int c = 0; c < OldC; ++c) {
        R.NewC = std::max(R.NewC, Map[c] + 1);
        R.Identity = R.Identity && Map[c] == c;
    }
    return R;
}

void Renumber(TSumsCache& A, const std::vector<int>& Map, int OldC, int D) {
    if (int(A.SumsValid.size()) != OldC) return;
    const TRenumbering shape = ShapeOf(Map, OldC);
    if (shape.Identity) return;
    const int NewC = shape.NewC;
    TClusterSums S;
    S.Count.assign(NewC, 0);
    S.Sum.assign(size_t(NewC) * D, 0.0);
    S.SumSq.assign(size_t(NewC) * D, 0.0);
    std::vector<char> valid(NewC, 0), changed(NewC, 0);
    std::vector<std::vector<int>> checkAt(NewC);
    std::vector<std::vector<double>> checkSums(NewC);
    const bool checked = int(A.CheckAt.size()) == OldC;
    for (int c = 0; c < OldC; ++c) {
        const int to = Map[c];
        if (to < 0) continue;
        valid[to] = A.SumsValid[c];
        // Marks of several passes wait here for the next summing.
        if (int(A.Changed.size()) == OldC) changed[to] = A.Changed[c];
        if (checked) {
            checkAt[to] = std::move(A.CheckAt[c]);
            checkSums[to] = std::move(A.CheckSums[c]);
        }
        S.Count[to] = A.Sums.Count[c];
        std::copy_n(&A.Sums.Sum[size_t(c) * D], D, &S.Sum[size_t(to) * D]);
        std::copy_n(&A.Sums.SumSq[size_t(c) * D], D, &S.SumSq[size_t(to) * D]);
    }
    for (int& l : A.Summed) l = l >= 0 ? Map[l] : -1;
    A.Sums = std::move(S);
    A.SumsValid = std::move(valid);
    A.Changed = std::move(changed);
    A.CheckAt = std::move(checkAt);
    A.CheckSums = std::move(checkSums);
}

}  // namespace vqsums
