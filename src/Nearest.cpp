#include "Nearest.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

#include "Lanes.h"
#include "Parallel.h"
#include "PassCounts.h"
#include "Rounding.h"

namespace {

constexpr int kRows = 4;            // vectors scored per load of the centres
constexpr int kAssignChunk = 2048;  // vectors per chunk of the assignment
constexpr int kMinBoundedDim = 4;   // fewer components: plain scans beat keeping bounds
constexpr int kAhead = 8;           // vectors between a row's fetch and its use
constexpr int kScreenAhead = 32;    // the same for the rows the rescoring reads
const double kInf = std::numeric_limits<double>::infinity();

// Centres stored transposed, CT[k * Cp + c] = centre c, component k, with Cp
// rounded up to whole lane blocks so the scoring loop has no remainder.  The
// padding centres are NaN: their distances are NaN and never the nearest.
// The lanes are slots: slot s holds centre CentreAt[s] (-1: a hole, NaN like
// the padding), which is s itself until a drop leaves holes (TAssignment).
struct PackedCentres {
    int C = 0, Cp = 0, D = 0;  // C: slots
    std::vector<double> CT;
    std::vector<int> CentreAt;
};

// centreAt: the slots' centres (empty: centre c in slot c).
PackedCentres Pack(const std::vector<std::vector<double>>& Mean, int C, int D, const std::vector<int>& centreAt) {
    PackedCentres P;
    P.C = centreAt.empty() ? C : int(centreAt.size());
    P.D = D;
    P.Cp = (P.C + kLanes - 1) / kLanes * kLanes;
    P.CT.assign(size_t(P.Cp) * D, std::numeric_limits<double>::quiet_NaN());
    P.CentreAt.assign(P.Cp, -1);
    for (int slot = 0; slot < P.C; ++slot) {
        const int c = centreAt.empty() ? slot : centreAt[slot];
        P.CentreAt[slot] = c;
        if (c < 0) continue;
        for (int k = 0; k < D; ++k) P.CT[size_t(k) * P.Cp + slot] = Mean[c][k];
    }
    return P;
}

// The smaller of two lane minima (never NaN: they start at +inf and only a
// smaller value replaces them).
inline double Smaller(double a, double b) { return b < a ? b : a; }

// Scores the `count` (at most kRows) vectors x[0..count-1] against the
// centres of the lane blocks (groups of kLanes centres) marked in `scan`,
// leaving the sums of squares in sumSq (row r at r * Cp; unscanned blocks
// are left as they were) and returning the smallest sum of each vector.
VQ_KERNEL void ScoreBlocks(const double* const* x, const PackedCentres& P, const char* scan, double* sumSq,
                           double* least) {
    const int Cp = P.Cp;
    Lanes lo[kRows];
    for (int r = 0; r < kRows; ++r) lo[r] = Lanes{} + kInf;
    for (int c0 = 0; c0 < Cp; c0 += kLanes) {
        if (!scan[c0 / kLanes]) continue;
        Lanes acc[kRows] = {};
        const double* ct = P.CT.data() + c0;
        for (int k = 0; k < P.D; ++k, ct += Cp) {
            const Lanes centre = *reinterpret_cast<const LanesU*>(ct);
            for (int r = 0; r < kRows; ++r) {
                const Lanes d = centre - x[r][k];
                acc[r] += d * d;
            }
        }
        for (int r = 0; r < kRows; ++r) {
            *reinterpret_cast<LanesU*>(&sumSq[size_t(r) * Cp + c0]) = acc[r];
            lo[r] = TakeSmaller(lo[r], acc[r]);
        }
    }
    for (int r = 0; r < kRows; ++r) {
        const Lanes& v = lo[r];
        least[r] = Smaller(Smaller(Smaller(v[0], v[1]), Smaller(v[2], v[3])),
                           Smaller(Smaller(v[4], v[5]), Smaller(v[6], v[7])));
    }
}

// Among slots c0..c1-1 with sums of squares s and least sum lo, the first
// at the least distance, as a scan in order with a strict comparison of
// distances finds it: the slots hold the centres in the order of their
// numbers (a drop keeps the order), so this is also the lowest centre number
// at that distance.  Distances are compared after the square root, where
// two different sums of squares can round to the same distance and so tie:
// only sums within a relative 2^-50 of the least can have its root, so just
// those few are rooted.  Padding lanes and holes are NaN and never a
// candidate.
inline int FirstAt(const double* s, int c0, int c1, double lo) {
    const double bound = lo * (1 + 0x1p-50), root = std::sqrt(lo);
    for (int c = c0; c < c1; ++c)
        if (s[c] <= bound && (s[c] == lo || std::sqrt(s[c]) == root)) return c;
    return c0;  // not reached: lo is one of the sums
}

// The sums of squares of x[r] - c[r] over D components, four independent
// chains side by side.
VQ_KERNEL void OwnSums(const double* const* x, const double* const* c, int D, double* sum) {
    double acc[kRows] = {};
    for (int k = 0; k < D; ++k)
        for (int r = 0; r < kRows; ++r) {
            const double d = c[r][k] - x[r][k];
            acc[r] += d * d;
        }
    for (int r = 0; r < kRows; ++r) sum[r] = acc[r];
}

// The plain scan of every centre for vectors i0..i1-1 (no bounds): labels,
// and, when `summed` is given, marks for the clusters a vector joins or
// leaves relative to it.
VQ_HOT void ScanAll(const TMatrix& X, const PackedCentres& P, int i0, int i1, int* label, const int* summed,
                    char* mark) {
    std::vector<double> sumSq(size_t(kRows) * P.Cp);
    const std::vector<char> all(P.Cp / kLanes, 1);
    for (int t = i0; t < i1; t += kRows) {
        const int count = std::min(kRows, i1 - t);
        const double* x[kRows];
        for (int r = 0; r < kRows; ++r) x[r] = X.Row(t + (r < count ? r : count - 1));
        double least[kRows];
        ScoreBlocks(x, P, all.data(), sumSq.data(), least);
        for (int r = 0; r < count; ++r) {
            const double* sr = &sumSq[size_t(r) * P.Cp];
            const int at = least[r] < kInf ? P.CentreAt[FirstAt(sr, 0, P.C, least[r])] : 0;
            const int i = t + r;
            if (mark && at != summed[i]) {
                mark[at] = 1;
                if (summed[i] >= 0) mark[summed[i]] = 1;
            }
            label[i] = at;
        }
    }
}

// Bounds on a true distance from a computed one, and margins for the
// arithmetic on bounds (each operation rounds by at most 2^-53).
struct Margins {
    double rho;
    double Up(double d) const { return (d + vqnear::kAbsMargin) * (1 + 2 * rho); }
    double Down(double d) const { return (d - vqnear::kAbsMargin) * (1 - 2 * rho); }
    Quad Up(Quad d) const { return (d + vqnear::kAbsMargin) * (1 + 2 * rho); }
    Quad Down(Quad d) const { return (d - vqnear::kAbsMargin) * (1 - 2 * rho); }
};

// Bounds on distances to the exact centres from distances to approximate
// ones: centre c lies within Err[c] of its exact centre, every centre within
// Max of its own.  With no errors the bounds are the distances' own.
struct TCentreErrors {
    const double* Err = nullptr;
    double Max = 0;
    bool Approximate() const { return Max > 0; }
    double Up(double d, int c) const { return Max > 0 && c >= 0 ? RoundUp(d + Err[c]) : d; }
    double Down(double d, int c) const { return Max > 0 && c >= 0 ? RoundDown(d - Err[c]) : d; }
    double Down(double d) const { return Max > 0 ? RoundDown(d - Max) : d; }
};

}  // namespace

namespace vqnear {

double Rho(int D) { return 1e-10 + 1e-15 * D; }

bool KeepsBounds(int D) { return D >= kMinBoundedDim; }

namespace {

// Starts the drift history afresh: every vector's bounds hold now.
void ResetDrift(TAssignment& A, int C) {
    A.Stamp.assign(A.Label.size(), 0);
    A.EpochC = C;
    A.EpochCentres.assign(1, std::vector<double>());
    A.EpochErr.assign(1, std::vector<double>());
    A.DriftCentre.clear();
    A.DriftE = 0;
}

// A bound on how far an exact centre moved between two records of its
// approximation: their distance (from the sum of squares of their
// difference), enlarged by the rounding margin, plus both records' errors
// from the exact centre (the triangle inequality through the exact centres
// at both ends).
inline double MovementBound(double sumSq, int D, double errFrom, double errTo) {
    const Margins M{Rho(D)};
    return RoundUp(RoundUp(M.Up(std::sqrt(sumSq)) + errFrom) + errTo);
}

// Per pass, the drift of every centre and group since each epoch:
// Centre[s * C + c] bounds how far centre c has moved since epoch s (by its
// number now), Group[s * G + g] how far any centre in group g's slots has,
// and Widest[s] the largest of the groups'.  Epoch E (now) is all zeros.
struct DriftTables {
    int E = 0, C = 0;
    std::vector<double> Centre, Group, Widest;
    std::vector<int> SlotOf;  // per centre, its slot
};

// Whether A's slots hold centres 0..C-1 once each (or, with no slots
// kept, whether its drift history is for C centres).
bool SlotsFit(const TAssignment& A, int C) {
    if (A.CentreAt.empty()) return A.EpochC == C;
    if (int(A.CentreAt.size()) != A.EpochC) return false;
    std::vector<char> seen(C, 0);
    int n = 0;
    for (int c : A.CentreAt) {
        if (c < -1 || c >= C || (c >= 0 && seen[c])) return false;
        if (c >= 0) seen[c] = 1, ++n;
    }
    return n == C;
}

// Per centre, its slot (A.CentreAt read the other way).
std::vector<int> SlotsOf(const TAssignment& A) {
    if (A.CentreAt.empty()) {
        std::vector<int> same(A.EpochC);
        for (int c = 0; c < A.EpochC; ++c) same[c] = c;
        return same;
    }
    int C = 0;
    for (int c : A.CentreAt) C = std::max(C, c + 1);
    std::vector<int> slotOf(C, -1);
    for (int slot = 0; slot < int(A.CentreAt.size()); ++slot)
        if (A.CentreAt[slot] >= 0) slotOf[A.CentreAt[slot]] = slot;
    return slotOf;
}

VQ_HOT DriftTables DriftSince(TAssignment& A) {
    const int G = A.Groups, S = A.EpochC;
    DriftTables T;
    T.SlotOf = SlotsOf(A);
    const std::vector<int>& slotOf = T.SlotOf;
    const int C = int(slotOf.size());
    T.E = int(A.EpochCentres.size()) - 1;
    T.C = C;
    T.Centre.assign(size_t(T.E + 1) * C, 0.0);
    T.Group.assign(size_t(T.E + 1) * G, 0.0);
    T.Widest.assign(T.E + 1, 0.0);
    if (T.E == 0) return T;
    // Every epoch is recorded once a pass has moved the centres: the first
    // move records the centres it started from too.
    const std::vector<double>&now = A.EpochCentres[T.E], &errNow = A.EpochErr[T.E];
    const int D = int(now.size()) / S;
    // Per slot first.  A slot whose record is the same, bit for bit, as at
    // the epoch of the last table has the same drift since every earlier
    // epoch: the bound is a function of the two records alone.  Only slots
    // whose centre moved since are worked out again against every epoch
    // (most passes move few).  With no epoch since the last table (a split
    // weighed before it is made), every slot keeps its drift.
    const int P = A.DriftE;
    const bool kept = P > 0 && P <= T.E && A.DriftCentre.size() == size_t(P + 1) * S;
    std::vector<double> drift(size_t(T.E + 1) * S, 0.0);
    for (int slot = 0; slot < S; ++slot) {
        const double* to = &now[size_t(slot) * D];
        int e = 0;
        if (kept && errNow[slot] == A.EpochErr[P][slot] &&
            std::equal(to, to + D, &A.EpochCentres[P][size_t(slot) * D])) {
            for (; e < P; ++e) drift[size_t(e) * S + slot] = A.DriftCentre[size_t(e) * S + slot];
            // Since epoch P itself the record is the same: the sum of the
            // squared differences is exactly 0, with nothing to add up.
            // Where P is now, its entry stays 0, as every table's last.
            if (P < T.E) drift[size_t(P) * S + slot] = MovementBound(0.0, D, A.EpochErr[P][slot], errNow[slot]);
            e = P + 1;
        }
        for (; e < T.E; e += kRows) {
            const int n = std::min(kRows, T.E - e);
            // Four epochs' records against this one side by side, as the
            // own distances are summed (the square of to - from is that of
            // from - to, bit for bit).
            const double* from[kRows];
            const double* same[kRows];
            double sum[kRows];
            for (int r = 0; r < kRows; ++r) {
                from[r] = &A.EpochCentres[e + std::min(r, n - 1)][size_t(slot) * D];
                same[r] = to;
            }
            OwnSums(from, same, D, sum);
            for (int r = 0; r < n; ++r)
                drift[size_t(e + r) * S + slot] = MovementBound(sum[r], D, A.EpochErr[e + r][slot], errNow[slot]);
        }
    }
    // Then per centre, and per group of slots over the centres it holds (a
    // hole bounds nothing).
    for (int e = 0; e < T.E; ++e) {
        double* centre = &T.Centre[size_t(e) * C];
        double* group = &T.Group[size_t(e) * G];
        for (int c = 0; c < C; ++c) {
            const int slot = slotOf[c];
            centre[c] = drift[size_t(e) * S + slot];
            group[slot / kLanes] = std::max(group[slot / kLanes], centre[c]);
        }
        for (int g = 0; g < G; ++g) T.Widest[e] = std::max(T.Widest[e], group[g]);
    }
    A.DriftCentre = std::move(drift);
    A.DriftE = T.E;
    return T;
}

// now[g] = lower[g] less the drift[g] since, rounded down as a bound on a
// distance, eight at a time (+inf stays +inf: a group with no other centre
// bounds nothing).  Returns the least of them, taken from the registers as
// they are written: read back from `now`, the loads waited on the stores.
VQ_KERNEL double WidenedBounds(const double* lower, const double* drift, int G, double* now) {
    int g = 0;
    double least = kInf;
    if (G >= kLanes) {
        Lanes m{Quad{} + kInf, Quad{} + kInf};
        for (; g + kLanes <= G; g += kLanes) {
            const Lanes d =
                Lanes(*reinterpret_cast<const LanesU*>(lower + g)) - *reinterpret_cast<const LanesU*>(drift + g);
            const Lanes w{RoundDownDistance(d.lo), RoundDownDistance(d.hi)};
            *reinterpret_cast<LanesU*>(now + g) = w;
            m = TakeSmaller(m, w);
        }
        least = Smaller(Smaller(Smaller(m[0], m[1]), Smaller(m[2], m[3])),
                        Smaller(Smaller(m[4], m[5]), Smaller(m[6], m[7])));
    }
    for (; g < G; ++g) least = Smaller(least, now[g] = RoundDownDistance(lower[g] - drift[g]));
    return least;
}

// The least of n bounds, eight lanes side by side: one after the other,
// each waiting on the last, the comparisons were a tenth of the time at
// K = 256 (32 groups).  The least of doubles is the same whatever the order
// (bounds are never NaN; of +0 and -0 either may come out, and every test
// treats them alike).
VQ_KERNEL double LeastOf(const double* v, int n) {
    int g = 0;
    double least = kInf;
    if (n >= kLanes) {
        Lanes m = *reinterpret_cast<const LanesU*>(v);
        for (g = kLanes; g + kLanes <= n; g += kLanes) m = TakeSmaller(m, *reinterpret_cast<const LanesU*>(v + g));
        least = Smaller(Smaller(Smaller(m[0], m[1]), Smaller(m[2], m[3])),
                        Smaller(Smaller(m[4], m[5]), Smaller(m[6], m[7])));
    }
    for (; g < n; ++g) least = Smaller(least, v[g]);
    return least;
}

// Vector i's bounds as of now: its upper bound in place, its group bounds
// into now (which may be its own row); returns the least of them.
VQ_KERNEL double BoundsNow(TAssignment& A, const DriftTables& T, int i, double* now) {
    const int s = A.Stamp[i], a = A.Label[i], G = A.Groups;
    const double* lower = &A.Lower[size_t(i) * G];
    if (s == T.E) {
        if (now != lower) std::copy(lower, lower + G, now);
        return A.LowerMin[i];
    }
    const int C = T.C;
    if (a >= 0) A.Upper[i] = RoundUp(A.Upper[i] + T.Centre[size_t(s) * C + a]);
    return WidenedBounds(lower, &T.Group[size_t(s) * G], G, now);
}

// Vector i's bounds brought up to the last epoch, in place.
VQ_KERNEL void Refresh(TAssignment& A, const DriftTables& T, int i) {
    if (A.Stamp[i] == T.E) return;
    A.LowerMin[i] = BoundsNow(A, T, i, &A.Lower[size_t(i) * A.Groups]);
    A.Stamp[i] = T.E;
}

// A split's two copies lie within CopiesShift(offset, D) of the split
// centre, so a vector of another cluster is at least CopiesBound(b, shift)
// from each, b being its bound for the split centre's group.  The rewrite of
// the rows and the proof that a split rolls back (SplitShares) both take
// the copies' bound from here: the proof holds only for the bounds that the
// rewrite would write.
double CopiesShift(double offset, int D) { return Margins{Rho(D)}.Up(std::fabs(offset)); }
VQ_KERNEL double CopiesBound(double splitGroupBound, double shift) { return RoundDown(splitGroupBound - shift); }

// How a split rewrites every vector's row of group bounds.  New group g
// takes the least bound of the old groups that send it a centre:
// From[r * NewG + g] for r < Sources, or G (a +inf entry after the old
// groups) where g has fewer.  The two copies, appended as centres C and
// C + 1, lie within Shift of the split centre, whose old group is Gs.
struct TSplitPlan {
    int G = 0, NewG = 0, Sources = 0, C = 0, Gs = 0, Split = 0;
    double Shift = 0;
    std::vector<int> From;
};

// Vectors i0..i1-1 rewritten by the plan: each row brought up to date into
// `now` (G + 1 entries, the last +inf), then gathered into its new row
// (rows[i], NewG entries).  Compiled per instruction-set level like the
// passes: as baseline code the widening went through the stack lane by
// lane, and the rewrite was a quarter of the time at K = 256.
VQ_HOT void SplitRows(TAssignment& A, const DriftTables& T, const TSplitPlan& S, int i0, int i1, double* now,
                      double* rows) {
    const int G = S.G, NewG = S.NewG;
    now[G] = kInf;
    for (int i = i0; i < i1; ++i) {
        BoundsNow(A, T, i, now);
        double* row = rows + size_t(i) * NewG;
        for (int g = 0; g < NewG; ++g) row[g] = now[S.From[g]];
        for (int r = 1; r < S.Sources; ++r)
            for (int g = 0; g < NewG; ++g) row[g] = Smaller(row[g], now[S.From[size_t(r) * NewG + g]]);
        // The copies are at least the split centre's group bound less the
        // offset away, for a vector of another cluster.
        const double near = CopiesBound(now[S.Gs], S.Shift);
        for (int c = S.C; c < S.C + 2; ++c) row[c / kLanes] = Smaller(row[c / kLanes], near);
        A.LowerMin[i] = LeastOf(row, NewG);
        if (A.Label[i] == S.Split) A.Label[i] = -1;  // its copies lie next to it: rescan
    }
}

// Every vector's bounds brought up to date and rewritten for a split, in one
// pass; the drift history then starts afresh for the C + 2 centres.  With
// `before` (the copy of A without them that SaveForSplit made), the new rows are
// written into its rows' storage, and the old rows and drift history are
// handed over to it.
void RewriteForSplit(TAssignment& A, const TSplitPlan& S, TAssignment* before) {
    decltype(A.Lower)* spare = before ? &before->Lower : nullptr;
    const int N = int(A.Label.size());
    const DriftTables T = DriftSince(A);
    // Each row is read whole before it is written, so with as many groups
    // as before (and no spare) the rows are rewritten in place.
    decltype(A.Lower) fresh;
    decltype(A.Lower)* into = spare ? spare : S.NewG == S.G ? &A.Lower : &fresh;
    into->resize(size_t(N) * S.NewG);
    double* rows = into->data();
    const int nChunks = (N + kAssignChunk - 1) / kAssignChunk;
    vqpar::ForChunks(nChunks, [&](int chunk) {
        std::vector<double> now(S.G + 1);
        SplitRows(A, T, S, chunk * kAssignChunk, std::min(N, (chunk + 1) * kAssignChunk), now.data(), rows);
    });
    if (into != &A.Lower) std::swap(A.Lower, *into);
    if (before) {
        before->EpochCentres = std::move(A.EpochCentres);
        before->EpochErr = std::move(A.EpochErr);
    }
    A.Groups = S.NewG;
    ResetDrift(A, S.C + 2);
}

// Working arrays of the screening and rescoring of one chunk.
struct TScratch {
    std::vector<int> maybe, todo, first, pairOf, groupOf, byGroup, at, leastAt, exact;
    std::vector<double> own, limit, least, next, sumSq, ownSum, ownHi, lo;
    std::vector<char> scan;
    int nPairs = 0;  // pairs in pairOf and groupOf
};

// Scratch kept by each thread from chunk to chunk and pass to pass, so that
// the loops allocate nothing.  Fetched once per chunk: in a shared library
// every access to a thread-local variable is a call, which inlined code
// would otherwise repeat at each use.
__attribute__((noinline)) TScratch& ThreadScratch() {
    thread_local TScratch W;
    return W;
}

// What the rescoring of one chunk reads and where it writes: the centres
// (as rows and packed, and each one's slot), the margins and centre errors
// of the bounds, the assignment, and per chunk the marks of changed clusters (may be null), the
// vectors that moved away from their counted cluster and those the
// approximate centres leave undecided.
struct TRescore {
    const TMatrix& X;
    const std::vector<std::vector<double>>& Mean;
    const PackedCentres& P;
    const std::vector<int>& slotOf;
    const Margins& M;
    const TCentreErrors& E;
    const TScreenCentres& S;  // the centres in floats (not Usable: no screen this pass)
    TAssignment& A;
    char* mark;
    std::vector<int>& moves;
    std::vector<int>& unresolved;
    long long scored = 0, skipped = 0;
};

// Phase 1 of a rescoring: into W.own, each listed vector's exact sum of
// squares to its own centre (+inf without one).
VQ_HOT void OwnDistances(const TRescore& R, const std::vector<int>& todo, TScratch& W) {
    const TMatrix& X = R.X;
    const TAssignment& A = R.A;
    const int nTodo = int(todo.size());
    std::vector<double>& own = W.own;
    own.assign(nTodo, kInf);
    for (int t = 0; t < nTodo; t += kRows) {
        // The listed rows lie scattered through the data: fetch the next
        // ones' lines while these are scored.
        for (int r = t + kRows; r < std::min(nTodo, t + 2 * kRows); ++r) FetchLines(X.Row(todo[r]), X.D);
        const double* x[kRows];
        const double* c[kRows];
        for (int r = 0; r < kRows; ++r) {
            const int i = todo[std::min(t + r, nTodo - 1)], a = A.Label[i];
            x[r] = X.Row(i);
            c[r] = R.Mean[a >= 0 ? a : 0].data();
        }
        double sum[kRows];
        OwnSums(x, c, X.D, sum);
        for (int r = 0; r < kRows && t + r < nTodo; ++r)
            if (A.Label[todo[t + r]] >= 0) own[t + r] = sum[r];
    }
    // The groups to score are those whose bound does not clear the bound on
    // the own distance (+inf without a centre: every group).
    W.limit.resize(nTodo);
    for (int t = 0; t < nTodo; ++t) W.limit[t] = R.E.Up(R.M.Up(std::sqrt(own[t])), A.Label[todo[t]]);
}

// Phase 2: the (vector, group) pairs to score, those whose group bound does
// not exceed the bound on the vector's own distance (W.limit); vector by vector (W.first,
// W.pairOf, W.groupOf) and ordered by group (W.byGroup).
VQ_HOT void PairsToScore(const TRescore& R, const std::vector<int>& todo, TScratch& W) {
    const int G = R.A.Groups, nTodo = int(todo.size());
    std::vector<int>&first = W.first, &pairOf = W.pairOf, &groupOf = W.groupOf;
    first.assign(nTodo + 1, 0);
    // Room for every pair, written by index: a vector adds a pair per group
    // whose bound does not clear it, found four groups at a time.  The room
    // only grows (W.nPairs says how much is used): cut back to the pairs
    // found, it was zeroed again on every chunk of every pass.
    if (pairOf.size() < size_t(nTodo) * G) {
        pairOf.resize(size_t(nTodo) * G);
        groupOf.resize(size_t(nTodo) * G);
    }
    int nPairs = 0;
    for (int t = 0; t < nTodo; ++t) {
        const int i = todo[t];
        const double limit = W.limit[t];
        const double* lower = &R.A.Lower[size_t(i) * G];
        int g = 0;
        for (; g + 4 <= G; g += 4) {
            const auto clears = limit < R.M.Down(Quad(*reinterpret_cast<const QuadU*>(lower + g)));
            for (int r = 0; r < 4; ++r) {
                pairOf[nPairs] = t;
                groupOf[nPairs] = g + r;
                nPairs += !clears[r];
            }
        }
        for (; g < G; ++g) {
            pairOf[nPairs] = t;
            groupOf[nPairs] = g;
            nPairs += !(limit < R.M.Down(lower[g]));
        }
        first[t + 1] = nPairs;
    }
    W.nPairs = nPairs;
    std::vector<int>& byGroup = W.byGroup;
    byGroup.resize(nPairs);
    std::vector<int>& at = W.at;
    at.assign(G + 1, 0);
    for (int p = 0; p < nPairs; ++p) ++at[groupOf[p] + 1];
    for (int g = 0; g < G; ++g) at[g + 1] += at[g];
    for (int p = 0; p < nPairs; ++p) byGroup[at[groupOf[p]]++] = p;
}

// Phase 3: the pairs scored, four vectors at a time with one group of
// centres shared.  Per pair: the group's least sum (W.least), the first
// centre at that distance (W.leastAt, -1: none finite) and the least sum of
// the group's other centres (W.next).
VQ_HOT void ScorePairs(const TRescore& R, const std::vector<int>& todo, TScratch& W) {
    const PackedCentres& P = R.P;
    const int C = P.C, nPairs = W.nPairs;
    const std::vector<int>&pairOf = W.pairOf, &groupOf = W.groupOf, &byGroup = W.byGroup;
    std::vector<double>&least = W.least, &next = W.next, &sumSq = W.sumSq;
    std::vector<int>& leastAt = W.leastAt;
    std::vector<char>& scan = W.scan;
    least.resize(nPairs);
    next.resize(nPairs);
    leastAt.resize(nPairs);
    sumSq.resize(size_t(kRows) * P.Cp);
    scan.assign(R.A.Groups, 0);
    for (int q = 0; q < nPairs;) {
        const int g = groupOf[byGroup[q]];
        int count = 1;
        while (count < kRows && q + count < nPairs && groupOf[byGroup[q + count]] == g) ++count;
        const double* x[kRows];
        for (int r = 0; r < kRows; ++r) x[r] = R.X.Row(todo[pairOf[byGroup[q + std::min(r, count - 1)]]]);
        scan[g] = 1;
        double lo[kRows];
        ScoreBlocks(x, P, scan.data(), sumSq.data(), lo);
        scan[g] = 0;
        const int c0 = g * kLanes, c1 = std::min(C, c0 + kLanes);
        for (int r = 0; r < count; ++r) {
            const int p = byGroup[q + r];
            const double* sr = &sumSq[size_t(r) * P.Cp];
            const int at = lo[r] < kInf ? FirstAt(sr, c0, c1, lo[r]) : -1;
            double other = kInf;
            for (int c = c0; c < c1; ++c)
                if (c != at && sr[c] < other) other = sr[c];
            least[p] = lo[r];
            leastAt[p] = at >= 0 ? P.CentreAt[at] : -1;
            next[p] = other;
        }
        q += count;
    }
}

// Vector i (entry t of the chunk's list, labelled a before) takes centre
// w: its move and the clusters it joins or leaves are noted, its label and
// upper bound written, each scored group gets the bound groupBound(p) of its
// pair p, and a's group, when the vector left a and that group was not
// scored, no more than ownLo (a lower bound on the distance from a).
template <class BoundOf>
VQ_KERNEL void Take(TRescore& R, const TScratch& W, int t, int i, int a, int w, double upper, BoundOf groupBound,
                    double ownLo) {
    TAssignment& A = R.A;
    const int G = A.Groups;
    const int* counted = int(A.Run.Counted.size()) == R.X.N ? A.Run.Counted.data() : nullptr;
    if (counted && w != counted[i]) R.moves.push_back(i);
    if (R.mark && w != A.Cache.Summed[i]) {
        R.mark[w] = 1;
        if (A.Cache.Summed[i] >= 0) R.mark[A.Cache.Summed[i]] = 1;
    }
    A.Label[i] = w;
    A.Upper[i] = upper;
    double* lower = &A.Lower[size_t(i) * G];
    const int ga = a >= 0 ? R.slotOf[a] / kLanes : -1;
    bool oldScored = false;
    for (int p = W.first[t]; p < W.first[t + 1]; ++p) {
        lower[W.groupOf[p]] = groupBound(p);
        oldScored = oldScored || W.groupOf[p] == ga;
    }
    // A group left out held the old centre among the others it bounds
    // when the vector moved away from it.
    if (w != a && a >= 0 && !oldScored) lower[ga] = std::min(lower[ga], ownLo);
    A.LowerMin[i] = LeastOf(lower, G);
}

// Phase 4: each vector's nearest centre, the least (distance, index) over
// its own centre and the scored groups, as a scan in order with a strict
// comparison finds it (the groups left out are farther, by their bounds);
// its label and bounds are rewritten.  Where the centres are approximate,
// a vector whose winner does not clear the errors is left in R.unresolved.
VQ_HOT void Decide(TRescore& R, const std::vector<int>& todo, TScratch& W) {
    TAssignment& A = R.A;
    const Margins& M = R.M;
    const TCentreErrors& E = R.E;
    const int C = R.P.C, nTodo = int(todo.size());
    const std::vector<double>&own = W.own, &least = W.least, &next = W.next;
    const std::vector<int>&first = W.first, &leastAt = W.leastAt;
    for (int t = 0; t < nTodo; ++t) {
        const int i = todo[t], a = A.Label[i];
        int w = a;
        double best = a >= 0 ? own[t] : kInf, bestRoot = std::sqrt(best);
        for (int p = first[t]; p < first[t + 1]; ++p) {
            if (leastAt[p] < 0) continue;
            const double root = std::sqrt(least[p]);
            if (root < bestRoot || (root == bestRoot && leastAt[p] < w)) {
                w = leastAt[p];
                best = least[p];
                bestRoot = root;
            }
        }
        if (w < 0) w = 0, best = kInf;  // no finite distance at all
        const int nScored = (a >= 0) + (first[t + 1] - first[t]) * kLanes;
        R.scored += std::min(C, nScored);
        R.skipped += std::max(0, C - nScored);
        if (E.Approximate()) {
            // The exact centres lie within the errors of these: w is their
            // nearest too when its bound, as the exact kernel would compute
            // it, stays below every other candidate's (the settling test).
            double runner = a >= 0 && w != a ? own[t] : kInf;
            for (int p = first[t]; p < first[t + 1]; ++p)
                runner = std::min(runner, leastAt[p] == w ? next[p] : least[p]);
            if (!(M.Up(E.Up(M.Up(bestRoot), w)) < M.Down(E.Down(M.Down(std::sqrt(runner)))))) {
                R.unresolved.push_back(i);
                continue;
            }
        }
        const auto groupBound = [&](int p) {
            const double b = leastAt[p] == w ? next[p] : least[p];
            return b < kInf ? E.Down(M.Down(std::sqrt(b))) : kInf;
        };
        const double ownLo = w != a && a >= 0 ? E.Down(M.Down(std::sqrt(own[t])), a) : kInf;
        Take(R, W, t, i, a, w, E.Up(M.Up(std::sqrt(best)), w), groupBound, ownLo);
    }
}

// The screen: the same four phases in single precision (ScreenRows.h).  A
// float distance brackets the true one within about (D + 2) 2^-24 of it,
// plus the rounding of the row and the centre to floats; a vector whose
// nearest centre those brackets already single out, by more than the exact
// kernel's own rounding, gets that label and bounds from the brackets, and
// the few that they do not (near ties) are rescored by the exact kernel.

// The sums of squares of the float differences of rows x[r] and c[r] (Dp
// components, padding zero in both), eight components to a register.
VQ_KERNEL void OwnScreenSums(const float* const* x, const float* const* c, int Dp, float* sum) {
    Floats acc[kRows] = {};
    for (int k = 0; k < Dp; k += 8)
        for (int r = 0; r < kRows; ++r) {
            const Floats d =
                Floats(*reinterpret_cast<const FloatsU*>(c[r] + k)) - *reinterpret_cast<const FloatsU*>(x[r] + k);
            acc[r] += d * d;
        }
    for (int r = 0; r < kRows; ++r) {
        const Floats& v = acc[r];
        sum[r] = ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]));
    }
}

// What the rescoring of vector i reads from lines of its own: its row in
// floats, and its entries of the rows' errors, the labels last summed and
// those the running sums count.  The rescored vectors lie scattered
// through the data, a few to a line of these arrays, and waiting on each
// line as it was read was a quarter of the own distances' time.
VQ_KERNEL void FetchForRescoring(const TAssignment& A, const TScreenRows& X, int i) {
    FetchLines(X.Row(i), X.Dp);
    __builtin_prefetch(X.Err.data() + i);
    if (size_t(i) < A.Cache.Summed.size()) __builtin_prefetch(A.Cache.Summed.data() + i);
    if (size_t(i) < A.Run.Counted.size()) __builtin_prefetch(A.Run.Counted.data() + i);
}

// Screen phase 1: each listed vector's float sum of squares to its own
// centre (W.ownSum) and the upper bracket on its distance from it (W.ownHi,
// the limit of the groups to score; +inf without a centre).  The lower
// bracket is needed only where another centre may win.
VQ_HOT void OwnScreen(const TRescore& R, const TScreenRows& X, const std::vector<int>& todo, TScratch& W) {
    const TAssignment& A = R.A;
    const TScreenBounds B(X.Dp);
    const int nTodo = int(todo.size());
    W.ownSum.assign(nTodo, kInf);
    W.ownHi.assign(nTodo, kInf);
    W.limit.assign(nTodo, kInf);
    // The first kScreenAhead vectors' lines were fetched by Unsettled; the
    // others' are fetched that many vectors ahead.
    for (int t = 0; t < nTodo; t += kRows) {
        for (int u = t + kScreenAhead; u < std::min(nTodo, t + kScreenAhead + kRows); ++u)
            FetchForRescoring(A, X, todo[u]);
        const float* x[kRows];
        const float* c[kRows];
        for (int r = 0; r < kRows; ++r) {
            const int i = todo[std::min(t + r, nTodo - 1)], a = A.Label[i];
            x[r] = X.Row(i);
            c[r] = R.S.Row(a >= 0 ? a : 0);
        }
        float sum[kRows];
        OwnScreenSums(x, c, X.Dp, sum);
        Quad sums, err;
        for (int r = 0; r < kRows; ++r) {
            const int i = todo[std::min(t + r, nTodo - 1)], a = A.Label[i];
            sums[r] = sum[r];
            err[r] = RoundUp(X.Err[i] + R.S.Err[a >= 0 ? a : 0]);
        }
        static_assert(kRows == 4, "the brackets are taken a Quad at a time");
        const Quad high = B.Hi(sums, err);
        for (int r = 0; r < kRows && t + r < nTodo; ++r) {
            if (A.Label[todo[t + r]] < 0) continue;
            W.ownSum[t + r] = sum[r];
            W.ownHi[t + r] = W.limit[t + r] = high[r];
        }
    }
}

// The least of eight lanes: floats (none NaN) or ints.
template <class V>
VQ_KERNEL auto LeastLane(const V& v) -> std::decay_t<decltype(v[0])> {
    const V a = __builtin_shufflevector(v, v, 4, 5, 6, 7, 0, 1, 2, 3);
    const V m4 = a < v ? a : v;
    const V b = __builtin_shufflevector(m4, m4, 2, 3, 0, 1, 6, 7, 4, 5);
    const V m2 = b < m4 ? b : m4;
    return m2[1] < m2[0] ? m2[1] : m2[0];
}

// Screen phase 3: the pairs scored in floats, four vectors at a time with
// one group's eight centres in one register.  Per pair: the least sum
// (W.least), the first slot's centre at it (W.leastAt, -1: none) and the
// least of the other slots (W.next).  Holes and padding are NaN and never
// the least.
VQ_HOT void ScreenPairs(const TRescore& R, const TScreenRows& X, const std::vector<int>& todo, TScratch& W) {
    const TScreenCentres& S = R.S;
    const int nPairs = W.nPairs, Cp = S.Cp, Dp = S.Dp;
    const std::vector<int>&pairOf = W.pairOf, &groupOf = W.groupOf, &byGroup = W.byGroup;
    W.least.resize(nPairs);
    W.next.resize(nPairs);
    W.leastAt.resize(nPairs);
    for (int q = 0; q < nPairs;) {
        const int g = groupOf[byGroup[q]];
        int count = 1;
        while (count < kRows && q + count < nPairs && groupOf[byGroup[q + count]] == g) ++count;
        const float* x[kRows];
        for (int r = 0; r < kRows; ++r) x[r] = X.Row(todo[pairOf[byGroup[q + std::min(r, count - 1)]]]);
        Floats acc[kRows] = {};
        const float* ct = S.CT.data() + size_t(g) * kLanes;
        for (int k = 0; k < Dp; ++k, ct += Cp) {
            const Floats centre = *reinterpret_cast<const FloatsU*>(ct);
            for (int r = 0; r < kRows; ++r) {
                const Floats d = centre - x[r][k];
                acc[r] += d * d;
            }
        }
        const Floats inf = Floats{} + std::numeric_limits<float>::infinity();
        const Ints lane = {0, 1, 2, 3, 4, 5, 6, 7};
        for (int r = 0; r < count; ++r) {
            const int p = byGroup[q + r];
            // The least lane, the first lane at it and the least of the
            // other lanes (the least again where two tie), all in registers:
            // lane by lane, GCC made the search a chain of branches on the
            // lanes' order, a coin toss for the predictor, and it was half
            // of this phase.  Holes and padding (NaN) count as +inf.
            const Floats v = acc[r] == acc[r] ? acc[r] : inf;
            const float least = LeastLane(v);
            const int first = LeastLane(v == least ? lane : lane + kLanes);
            const float next = LeastLane(lane == first ? inf : v);
            const int at = least < kInf ? first : -1;
            W.least[p] = least;
            W.next[p] = next;
            W.leastAt[p] = at >= 0 ? R.P.CentreAt[g * kLanes + at] : -1;
        }
        q += count;
    }
}

// Screen phase 4: each vector's nearest centre where the brackets single it
// out: its upper bracket, with the exact kernel's rounding margin, below
// every other candidate's lower one (the own centre, and each scored
// group's least centre or, for the group of the winner, the next).  The
// groups left out are farther: their bounds exceed the own centre's upper
// bracket.  Then the exact scan in order with a strict comparison finds the
// same centre, and the brackets are bounds to keep.  Vectors left undecided
// are listed in W.exact.
VQ_HOT void DecideScreened(TRescore& R, const TScreenRows& X, const std::vector<int>& todo, TScratch& W) {
    TAssignment& A = R.A;
    const Margins& M = R.M;
    const TScreenCentres& S = R.S;
    const TScreenBounds B(X.Dp);
    const int C = R.P.C, nTodo = int(todo.size());
    const std::vector<int>&first = W.first, &groupOf = W.groupOf, &leastAt = W.leastAt;
    std::vector<double>& lo = W.lo;
    lo.resize(W.nPairs);
    W.exact.clear();
    // First every pair's lower bracket for the vector keeping its centre,
    // four pairs side by side: one at a time, each square root waited on
    // the last comparison.
    {
        const int nPairs = W.nPairs;
        const std::vector<int>& pairOf = W.pairOf;
        for (int p0 = 0; p0 < nPairs; p0 += 4) {
            Quad sum, err;
            for (int r = 0; r < 4; ++r) {
                const int p = std::min(p0 + r, nPairs - 1), i = todo[pairOf[p]];
                sum[r] = leastAt[p] == A.Label[i] ? W.next[p] : W.least[p];
                err[r] = RoundUp(X.Err[i] + S.GroupErr[groupOf[p]]);
            }
            const Quad low = B.Lo(sum, err);
            for (int r = 0; r < 4 && p0 + r < nPairs; ++r) lo[p0 + r] = low[r];
        }
    }
    for (int t = 0; t < nTodo; ++t) {
        const int i = todo[t], a = A.Label[i];
        // The lower brackets of the groups, as the bounds keep them for
        // winner w (the next centre of w's group where w leads it), and
        // whether they all clear w's upper bracket `need`.
        auto clears = [&](int w, double need) {
            bool all = true;
            for (int p = first[t]; p < first[t + 1]; ++p) {
                const double err = RoundUp(X.Err[i] + S.GroupErr[groupOf[p]]);
                lo[p] = B.Lo(leastAt[p] == w ? W.next[p] : W.least[p], err);
                all = all && need < M.Down(lo[p]);
            }
            return all;
        };
        // Nearly every vector keeps its centre: that is tried first, on the
        // lower brackets alone.  Otherwise the candidate with the least
        // upper bracket, which must clear the own centre's lower one too.
        int w = a;
        double hi = W.ownHi[t], ownLo = kInf;
        bool sure = a >= 0 && hi < kInf;
        for (int p = first[t]; p < first[t + 1]; ++p) sure = sure && M.Up(hi) < M.Down(lo[p]);
        if (!sure) {
            for (int p = first[t]; p < first[t + 1]; ++p) {
                const int c = leastAt[p];
                if (c < 0) continue;
                const double h = B.Hi(W.least[p], RoundUp(X.Err[i] + S.Err[c]));
                if (h < hi) w = c, hi = h;
            }
            if (a >= 0) ownLo = B.Lo(W.ownSum[t], RoundUp(X.Err[i] + S.Err[a]));
            const double need = M.Up(hi);
            sure = w >= 0 && hi < kInf && (w == a || need < M.Down(ownLo));
            sure = clears(w, need) && sure;
        }
        if (!sure) {
            W.exact.push_back(i);
            continue;
        }
        const int nScored = (a >= 0) + (first[t + 1] - first[t]) * kLanes;
        R.scored += std::min(C, nScored);
        R.skipped += std::max(0, C - nScored);
        Take(R, W, t, i, a, w, hi, [&](int p) { return lo[p]; }, ownLo);
    }
}

// Rescores the listed vectors, whose bounds are up to date but do not settle
// them.  First the distance to each one's own centre: with that bound
// instead of the widened one most of them are settled after all, and the
// others need only the groups whose bound does not exceed it.  The screen
// in floats decides almost all of them; the exact kernel the rest.
void RescoreChunk(TRescore& R, const std::vector<int>& todo, TScratch& W) {
    auto exactly = [&](const std::vector<int>& list) {
        OwnDistances(R, list, W);
        PairsToScore(R, list, W);
        ScorePairs(R, list, W);
        Decide(R, list, W);
    };
    const TScreenRows* screen = R.S.Usable ? R.A.Screen.get() : nullptr;
    if (!screen) {
        vqcount::Add(vqcount::kExactRescored, (long long)todo.size());
        return exactly(todo);
    }
    OwnScreen(R, *screen, todo, W);
    PairsToScore(R, todo, W);
    ScreenPairs(R, *screen, todo, W);
    DecideScreened(R, *screen, todo, W);
    if (W.exact.empty()) return;
    vqcount::Add(vqcount::kExactRescored, (long long)W.exact.size());
    std::vector<int> undecided;
    undecided.swap(W.exact);
    exactly(undecided);
    W.exact.swap(undecided);  // its storage, for the next chunk
}

// Vector i's bounds, just brought up to date, for the groups in `fresh`
// (those of a split's copies) worked out afresh from the screen's floats:
// per group the least lower bracket of its centres but the vector's own.
// A bracket bounds the true distance to the exact centre from below, as a
// kept bound does (ScreenRows.h), so the larger of the two is kept.  Holes
// and padding are NaN and bound nothing; a group whose every other lane is
// one gets +inf, as a group with no other centre has.
VQ_KERNEL int FreshBounds(TAssignment& A, const DriftTables& T, const TScreenRows& X, const TScreenCentres& S,
                          const std::vector<int>& fresh, int i) {
    const int G = A.Groups, own = T.SlotOf[A.Label[i]];
    double* lower = &A.Lower[size_t(i) * G];
    const float* x = X.Row(i);
    const TScreenBounds B(X.Dp);
    const Floats inf = Floats{} + std::numeric_limits<float>::infinity();
    for (int g : fresh) {
        // Four chains of additions side by side (Dp is a multiple of eight):
        // the bracket holds for the terms added in any order.
        Floats acc[4] = {};
        const float* ct = S.CT.data() + size_t(g) * kLanes;
        for (int k = 0; k < X.Dp; k += 4, ct += 4 * S.Cp)
            for (int r = 0; r < 4; ++r) {
                const Floats d = *reinterpret_cast<const FloatsU*>(ct + r * S.Cp) - x[k + r];
                acc[r] += d * d;
            }
        const Floats sum = (acc[0] + acc[1]) + (acc[2] + acc[3]);
        Floats v = sum == sum ? sum : inf;
        if (own / kLanes == g) v[own % kLanes] = std::numeric_limits<float>::infinity();
        const double lo = B.Lo(LeastLane(v), RoundUp(X.Err[i] + S.GroupErr[g]));
        lower[g] = std::max(lower[g], lo);
    }
    A.LowerMin[i] = LeastOf(lower, G);
    return int(fresh.size());
}

// Into W.todo: the vectors of i0..i1-1 that their bounds, widened by the
// drift since they were stamped, do not settle (and those without a centre).
// Most vectors are settled, and need nothing written.  First a test for every
// vector with the least group bound less the widest drift of any group, as
// straight-line code with no branch, four vectors at a time in SIMD lanes;
// then, for those it leaves, each group with its own drift, again with no
// branch.  screen (may be null): the rows the rescoring will read.
VQ_HOT void Unsettled(TAssignment& A, const DriftTables& T, const Margins& M, const TScreenRows* screen,
                      const TScreenCentres& S, const std::vector<int>& fresh, int i0, int i1, TScratch& W) {
    const int C = T.C;
    std::vector<int>&maybe = W.maybe, &todo = W.todo;
    maybe.resize(i1 - i0);
    todo.clear();
    int n = 0;
    // Four vectors side by side, each lane rounding as the scalar test does;
    // a vector without a centre (-1) reads centre 0's drift and is never
    // settled.
    int i = i0;
    for (; i + 4 <= i1; i += 4) {
        Quad drift, widest;
        bool hasCentre[4];
        for (int r = 0; r < 4; ++r) {
            const int a = A.Label[i + r], s = A.Stamp[i + r];
            drift[r] = T.Centre[size_t(s) * C + (a >= 0 ? a : 0)];
            widest[r] = T.Widest[s];
            hasCentre[r] = a >= 0;
        }
        const Quad upper = RoundUp(Quad(*reinterpret_cast<const QuadU*>(&A.Upper[i])) + drift);
        const Quad lower = RoundDownDistance(Quad(*reinterpret_cast<const QuadU*>(&A.LowerMin[i])) - widest);
        const auto settled = M.Up(upper) < M.Down(lower);
        for (int r = 0; r < 4; ++r) {
            maybe[n] = i + r;
            n += !(settled[r] && hasCentre[r]);
        }
    }
    for (; i < i1; ++i) {
        const int a = A.Label[i], s = A.Stamp[i];
        const double drift = T.Centre[size_t(s) * C + (a >= 0 ? a : 0)];
        const double upper = RoundUp(A.Upper[i] + drift);
        const bool settled = a >= 0 && M.Up(upper) < M.Down(RoundDownDistance(A.LowerMin[i] - T.Widest[s]));
        maybe[n] = i;
        n += !settled;
    }
    todo.resize(n);
    vqcount::Add(vqcount::kSecondTests, n);
    int m = 0;
    const bool freshen = screen && !fresh.empty();
    long long freshened = 0;
    const int G = A.Groups;
    for (int t = 0; t < n; ++t) {
        // The rows of group bounds of the vectors a few tests ahead are
        // fetched now: with many groups they are lines apart, and the
        // widening below waited on each.
        if (t + kAhead < n) {
            const double* ahead = &A.Lower[size_t(maybe[t + kAhead]) * G];
            for (int g = 0; g < G; g += kLineDoubles) __builtin_prefetch(ahead + g);
        }
        // Brought up to date in place: the next pass then widens its bounds
        // by the drift since now, and its first test settles most of the
        // vectors that this second one settles.
        const int i = maybe[t], a = A.Label[i];
        Refresh(A, T, i);
        if (freshen && a >= 0) freshened += FreshBounds(A, T, *screen, S, fresh, i);
        const bool settled = a >= 0 && M.Up(A.Upper[i]) < M.Down(A.LowerMin[i]);
        todo[m] = i;
        m += !settled;
    }
    todo.resize(m);
    // The screen reads the rows of the vectors left: the first ones' lines
    // are fetched now, in a loop of their own, and the others' a fixed
    // number of vectors ahead as the screen goes (OwnScreen).  Fetched in
    // the loop above, behind a branch on `settled`, they cost more than they
    // saved: that branch went the other way for a third of the vectors, and
    // its mispredictions were a sixth of the whole codebook's time.  All
    // fetched here at once, the screen still waited on the first hundreds
    // of lines.
    if (screen)
        for (int t = 0; t < std::min(m, kScreenAhead); ++t) FetchForRescoring(A, *screen, todo[t]);
    vqcount::Add(vqcount::kFreshBounds, freshened);
}

// The vectors whose nearest centre the approximate centres left undecided,
// labelled from the exact centres (the data-order means of the vectors as
// the running sums count them, which the approximate centres stand for) by
// the plain scan in order, their bounds taken from the same distances.
void ResolveExactly(const TMatrix& X, int C, const Margins& M, const std::vector<int>& close, TAssignment& A,
                    std::vector<std::vector<int>>& moves) {
    const int D = X.D, G = A.Groups;
    std::vector<double> flat;
    std::vector<int> count;
    vqrun::ExactMeans(X, A.Run.Counted, C, flat, count);
    std::vector<std::vector<double>> mean(C);
    for (int c = 0; c < C; ++c) mean[c].assign(flat.begin() + size_t(c) * D, flat.begin() + size_t(c + 1) * D);
    const PackedCentres P = Pack(mean, C, D, A.CentreAt);
    const std::vector<char> all(G, 1);
    std::vector<double> sumSq(size_t(kRows) * P.Cp);
    const bool tracking = A.Cache.Tracks(X.N, C);
    moves.emplace_back();
    const int n = int(close.size());
    for (int t = 0; t < n; t += kRows) {
        const double* x[kRows];
        for (int r = 0; r < kRows; ++r) x[r] = X.Row(close[std::min(t + r, n - 1)]);
        double least[kRows];
        ScoreBlocks(x, P, all.data(), sumSq.data(), least);
        for (int r = 0; r < kRows && t + r < n; ++r) {
            const int i = close[t + r];
            const double* sr = &sumSq[size_t(r) * P.Cp];
            const int w = least[r] < kInf ? P.CentreAt[FirstAt(sr, 0, P.C, least[r])] : 0;
            vqcount::Add(vqcount::kScored, C);
            if (tracking && w != A.Cache.Summed[i]) {
                A.Cache.Changed[w] = 1;
                if (A.Cache.Summed[i] >= 0) A.Cache.Changed[A.Cache.Summed[i]] = 1;
            }
            if (w != A.Run.Counted[i]) moves.back().push_back(i);
            A.Label[i] = w;
            A.Upper[i] = M.Up(std::sqrt(least[r]));
            double* lower = &A.Lower[size_t(i) * G];
            std::fill(lower, lower + G, kInf);
            for (int c = 0; c < P.C; ++c)
                if (P.CentreAt[c] != w && sr[c] < kInf)
                    lower[c / kLanes] = std::min(lower[c / kLanes], M.Down(std::sqrt(sr[c])));
            A.LowerMin[i] = LeastOf(lower, G);
        }
    }
}

}  // namespace

void AssignAll(const TMatrix& X, const std::vector<std::vector<double>>& Mean, int C, TAssignment& A) {
    const int N = X.N, D = X.D;
    const Margins M{Rho(D)};
    // With few components a distance costs less than keeping its bounds:
    // then every pass scans every centre, and no bounds are kept.
    const bool bounded = D >= kMinBoundedDim;
    if (!bounded || !A.Valid || !SlotsFit(A, C)) {
        A.CentreAt.clear();
        A.Valid = false;
    }
    PackedCentres P = Pack(Mean, C, D, A.CentreAt);
    int G = P.Cp / kLanes;
    if (!A.Valid || A.Groups != G) {
        if (!A.CentreAt.empty()) {
            A.CentreAt.clear();
            P = Pack(Mean, C, D, A.CentreAt);
            G = P.Cp / kLanes;
        }
        A.Label.assign(N, -1);
        A.Upper.assign(N, kInf);
        A.Lower.assign(bounded ? size_t(N) * G : 0, -kInf);
        A.LowerMin.assign(bounded ? N : 0, -kInf);
        A.Groups = G;
        ResetDrift(A, C);
        A.FreshIn = 0;  // every vector is labelled afresh
    }
    // The split copies' groups, worked out afresh in the second pass of
    // their run.
    std::vector<int> fresh;
    if (A.FreshIn > 0 && --A.FreshIn == 0)
        for (int g : A.FreshGroups)
            if (g < G) fresh.push_back(g);
    TCentreErrors E;
    if (bounded && int(A.CentreErr.size()) >= C) {
        E.Err = A.CentreErr.data();
        for (int c = 0; c < C; ++c) E.Max = std::max(E.Max, A.CentreErr[c]);
    }
    const bool tracking = A.Cache.Tracks(N, C);
    const bool counting = int(A.Run.Counted.size()) == N;
    const DriftTables T = bounded ? DriftSince(A) : DriftTables{};
    // The screen's rows are made with the first bounds for these data, and
    // its centres on every pass.
    if (bounded && !(A.Screen && A.Screen->Of(X))) A.Screen = MakeScreenRows(X);
    const TScreenCentres S =
        bounded ? MakeScreenCentres(*A.Screen, Mean, C, A.CentreAt, P.Cp, E.Approximate() ? E.Err : nullptr)
                : TScreenCentres{};
    const int nChunks = (N + kAssignChunk - 1) / kAssignChunk;
    std::vector<char> changed(tracking ? size_t(nChunks) * C : 0, 0);
    std::vector<std::vector<int>> moves(nChunks), unresolved(nChunks);
    vqpar::ForChunks(nChunks, [&](int chunk) {
        const int i0 = chunk * kAssignChunk, i1 = std::min(N, i0 + kAssignChunk);
        if (!bounded) {
            ScanAll(X, P, i0, i1, A.Label.data(), tracking ? A.Cache.Summed.data() : nullptr,
                    tracking ? &changed[size_t(chunk) * C] : nullptr);
            vqcount::Add(vqcount::kScored, (long long)(i1 - i0) * C);
            return;
        }
        long long scored = 0, skipped = 0;
        TScratch& W = ThreadScratch();
        Unsettled(A, T, M, S.Usable ? A.Screen.get() : nullptr, S, fresh, i0, i1, W);
        const std::vector<int>& todo = W.todo;
        vqcount::Add(vqcount::kVisited, i1 - i0);
        vqcount::Add(vqcount::kRescored, (long long)todo.size());
        skipped += (long long)(i1 - i0 - int(todo.size())) * C;
        TRescore R{X,
                   Mean,
                   P,
                   T.SlotOf,
                   M,
                   E,
                   S,
                   A,
                   tracking ? &changed[size_t(chunk) * C] : nullptr,
                   moves[chunk],
                   unresolved[chunk]};
        RescoreChunk(R, todo, W);
        scored += R.scored;
        skipped += R.skipped;
        vqcount::Add(vqcount::kScored, scored);
        vqcount::Add(vqcount::kSkipped, skipped);
    });
    if (tracking)
        for (int chunk = 0; chunk < nChunks; ++chunk)
            for (int c = 0; c < C; ++c) A.Cache.Changed[c] |= changed[size_t(chunk) * C + c];
    std::vector<int> close;
    for (const std::vector<int>& u : unresolved) close.insert(close.end(), u.begin(), u.end());
    if (!close.empty()) ResolveExactly(X, C, M, close, A, moves);
    vqcount::Add(vqcount::kCloseCalls, (long long)close.size());
    if (bounded) vqcount::Add(vqcount::kPasses, 1);
    if (bounded && !A.CentreAt.empty()) vqcount::Add(vqcount::kHoledPasses, 1);
    A.Moves.clear();
    for (const std::vector<int>& m : moves) A.Moves.insert(A.Moves.end(), m.begin(), m.end());
    std::sort(A.Moves.begin(), A.Moves.end());
    vqcount::Add(vqcount::kMoved, (long long)A.Moves.size());
    // The running sums follow the labels; where each moved vector came from
    // is kept, so that the labels before the pass can be recovered.
    A.MovedFrom.clear();
    if (counting) {
        for (int i : A.Moves) A.MovedFrom.push_back(A.Run.Counted[i]);
        vqrun::Apply(X, A.Run, A.Label, A.Moves);
    }
    A.Valid = bounded;
}

void MoveCentres(TAssignment& A, const std::vector<std::vector<double>>& Old, int OldC,
                 const std::vector<std::vector<double>>& New, const std::vector<int>& Map, int D) {
    MoveCentres(A, Old, OldC, New, Map, D, std::vector<double>());
}

void MoveCentres(TAssignment& A, const std::vector<std::vector<double>>& Old, int OldC,
                 const std::vector<std::vector<double>>& New, const std::vector<int>& Map, int D,
                 const std::vector<double>& NewErr) {
    vqsums::Renumber(A.Cache, Map, OldC, D);
    vqrun::Renumber(A.Run, Map, OldC, D);
    // An exact centre moved at most its approximations' movement and errors.
    std::vector<double> oldErr(OldC, 0.0);
    if (int(A.CentreErr.size()) >= OldC) std::copy_n(A.CentreErr.begin(), OldC, oldErr.begin());
    A.CentreErr = NewErr;
    if (!A.Valid) return;
    // A new epoch: the slots' centres after the pass (a dropped centre keeps
    // its last place, which no bound uses again, and so does a hole),
    // beside those before it where the epoch before is not yet recorded.
    const vqsums::TRenumbering shape = vqsums::ShapeOf(Map, OldC);
    const int S = A.EpochC;
    auto centreAt = [&](int slot) { return A.CentreAt.empty() ? slot : A.CentreAt[slot]; };
    // A hole copies the last epoch's record; the record of the centres before
    // a pass is made only just after a reset, which leaves no holes.
    auto record = [&](bool after) {
        const std::vector<double>&last = A.EpochCentres.back(), &lastErr = A.EpochErr.back();
        std::vector<double> to(size_t(S) * D, 0.0), err(S, 0.0);
        for (int slot = 0; slot < S; ++slot) {
            const int c = centreAt(slot);
            double* into = &to[size_t(slot) * D];
            if (c < 0) {
                if (!last.empty()) std::copy_n(&last[size_t(slot) * D], D, into);
                if (!lastErr.empty()) err[slot] = lastErr[slot];
            } else if (after && Map[c] >= 0) {
                std::copy_n(New[Map[c]].begin(), D, into);
                err[slot] = NewErr.empty() ? 0.0 : NewErr[Map[c]];
            } else {
                std::copy_n(Old[c].begin(), D, into);
                err[slot] = oldErr[c];
            }
        }
        return std::make_pair(std::move(to), std::move(err));
    };
    if (A.EpochCentres.back().empty()) std::tie(A.EpochCentres.back(), A.EpochErr.back()) = record(false);
    auto now = record(true);
    A.EpochCentres.push_back(std::move(now.first));
    A.EpochErr.push_back(std::move(now.second));
    if (shape.Identity) return;  // the usual pass: nothing to renumber

    // Clusters were dropped: each leaves a hole in its slot, so no other
    // centre changes group and every vector's bounds hold as they are (a
    // group with a centre fewer is no nearer).  Only the labels follow the
    // new numbers; a dropped centre's vectors are rescored next pass.
    if (A.CentreAt.empty()) {
        A.CentreAt.resize(S);
        for (int slot = 0; slot < S; ++slot) A.CentreAt[slot] = slot;
    }
    int last = -1;
    for (int& c : A.CentreAt) {
        c = c < 0 ? -1 : Map[c];
        if (c >= 0 && c < last) A.Valid = false;  // out of order: every vector is labelled afresh
        last = std::max(last, c);
    }
    const int N = int(A.Label.size());
    for (int i = 0; i < N; ++i) {
        const int a = A.Label[i];
        A.Label[i] = a < 0 ? -1 : Map[a];
    }
}

namespace {

// A copy of A in `before`, kept in case the split is rolled back; all but
// the rows of group bounds and the drift history (the centres of every pass
// since the last split), the bulk of it, which the split replaces and then
// hands over instead of having them copied (RewriteForSplit).
void SaveForSplit(TAssignment& A, TAssignment& before) {
    // Set aside while A is copied: the rows and the drift history, which the
    // split replaces and hands over (RewriteForSplit).
    decltype(A.Lower) rows = std::move(A.Lower), spare = std::move(before.Lower);
    decltype(A.EpochCentres) centres = std::move(A.EpochCentres), err = std::move(A.EpochErr);
    A.Lower.clear();
    A.EpochCentres.clear();
    A.EpochErr.clear();
    before = A;
    before.Lower = std::move(spare);
    before.Lower.clear();  // its storage takes the split's new rows
    A.Lower = std::move(rows);
    A.EpochCentres = std::move(centres);
    A.EpochErr = std::move(err);
}

}  // namespace

void AddSplitCentres(TAssignment& A, int split, int C, double offset, int D, TAssignment* before) {
    if (before) SaveForSplit(A, *before);
    vqrun::AddTwo(A.Run, C, D);
    if (!A.CentreErr.empty()) A.CentreErr.resize(C + 2, 0.0);
    vqsums::AddTwo(A.Cache, C, D);
    A.FreshIn = 0;
    if (!A.Valid) {
        if (before) before->Valid = false;  // no rows to hand over: made afresh if it is restored
        return;
    }
    // The copies lie within `offset` of the split centre, so for a vector
    // of another cluster they are at least its bound for the split centre's
    // group, less the offset.  They join the last group or open new ones.
    // Every row is rewritten here anyway, so the centres go back to slots of
    // their own numbers, closing the holes that drops left: each new group's
    // bound is the least over the old groups that send a centre into it.
    const std::vector<int> slotOf = SlotsOf(A);
    TSplitPlan S;
    S.G = A.Groups;
    S.NewG = (C + 2 + kLanes - 1) / kLanes;
    S.C = C;
    S.Split = split;
    S.Gs = slotOf[split] / kLanes;
    S.Shift = CopiesShift(offset, D);
    // The old groups of each new group (one, or two where holes shifted the
    // centres across a group's edge), in rows of NewG padded with G.
    std::vector<std::vector<int>> from(S.NewG);
    for (int g = 0; g < S.NewG; ++g) {
        for (int c = g * kLanes; c < std::min(C, (g + 1) * kLanes); ++c) {
            const int old = slotOf[c] / kLanes;
            if (std::find(from[g].begin(), from[g].end(), old) == from[g].end()) from[g].push_back(old);
        }
        S.Sources = std::max(S.Sources, int(from[g].size()));
    }
    S.Sources = std::max(S.Sources, 1);
    S.From.assign(size_t(S.Sources) * S.NewG, S.G);
    for (int g = 0; g < S.NewG; ++g)
        for (size_t r = 0; r < from[g].size(); ++r) S.From[r * S.NewG + g] = from[g][r];
    RewriteForSplit(A, S, before);
    A.CentreAt.clear();
    // The copies, centres C and C + 1, now sit in slots of their own numbers.
    A.FreshGroups.assign(1, C / kLanes);
    if ((C + 1) / kLanes != C / kLanes) A.FreshGroups.push_back((C + 1) / kLanes);
    A.FreshIn = 2;
}

bool SplitShares(const TMatrix& X, const std::vector<std::vector<double>>& Mean, TAssignment& A, int split, int C,
                 double offset, long long cap, long long share[3]) {
    const int D = X.D;
    share[0] = share[1] = share[2] = 0;
    if (!KeepsBounds(D) || !A.Valid || !SlotsFit(A, C) || split < 0 || split >= C || int(A.Label.size()) != X.N ||
        int(Mean.size()) < C + 2)
        return false;
    const DriftTables T = DriftSince(A);
    const Margins M{Rho(D)};
    const int G = A.Groups, gs = T.SlotOf[split] / kLanes, N = int(A.Label.size());
    const double shift = CopiesShift(offset, D);
    // Vector i's share: -1 where its own centre provably beats all three.
    auto shareOf = [&](int i) {
        const int a = A.Label[i];
        const bool other = a >= 0 && a != split;
        if (other) {
            // The first test of the split's first pass, as its rewritten
            // rows would hold the bounds: the copies lie at least the bound
            // for the split centre's group, less the offset, away
            // (AddSplitCentres), and that bound covers the split centre too.
            const int s = A.Stamp[i];
            const double upper = M.Up(RoundUp(A.Upper[i] + T.Centre[size_t(s) * T.C + a]));
            const double near =
                CopiesBound(RoundDownDistance(A.Lower[size_t(i) * G + gs] - T.Group[size_t(s) * G + gs]), shift);
            if (upper < M.Down(near)) return -1;
        }
        // Else the sums of squares the scan computes for the split centre,
        // the copies and the own centre (OwnSums adds them as ScoreBlocks
        // does).  The scan takes the least root, and of equal roots the
        // lowest number; the copies' numbers are above every other.
        const double* x[kRows] = {X.Row(i), X.Row(i), X.Row(i), X.Row(i)};
        const double* c[kRows] = {Mean[split].data(), Mean[C].data(), Mean[C + 1].data(),
                                  Mean[other ? a : split].data()};
        double sum[kRows];
        OwnSums(x, c, D, sum);
        const double r0 = std::sqrt(sum[0]), r1 = std::sqrt(sum[1]), r2 = std::sqrt(sum[2]);
        if (other) {
            const double own = std::sqrt(sum[3]);
            if ((own < r0 || (own == r0 && a < split)) && own <= r1 && own <= r2) return -1;
        }
        // Taken, if by one of the three, by the nearest of them.
        return r0 <= r1 && r0 <= r2 ? 0 : r1 <= r2 ? 1 : 2;
    };
    // In chunks on the threads; once two shares have reached the cap the
    // proof has failed, and the chunks not yet begun are left out.
    std::atomic<long long> total[3] = {{0}, {0}, {0}};
    auto failed = [&] { return (total[0] >= cap) + (total[1] >= cap) + (total[2] >= cap) >= 2; };
    vqpar::ForChunks((N + kAssignChunk - 1) / kAssignChunk, [&](int chunk) {
        if (failed()) return;
        const int i0 = chunk * kAssignChunk, i1 = std::min(N, i0 + kAssignChunk);
        long long mine[3] = {0, 0, 0};
        for (int i = i0; i < i1; ++i) {
            // The rows' entries for the split centre's group lie a row
            // apart, and the test reads one for most vectors: fetched ahead.
            if (i + 4 * kAhead < i1) __builtin_prefetch(&A.Lower[size_t(i + 4 * kAhead) * G + gs]);
            const int k = shareOf(i);
            if (k >= 0) ++mine[k];
        }
        for (int k = 0; k < 3; ++k) total[k] += mine[k];
    });
    for (int k = 0; k < 3; ++k) share[k] = total[k];
    return true;
}

}  // namespace vqnear
