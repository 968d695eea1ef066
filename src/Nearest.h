// Nearest-centre assignment and cluster sums: the two kernels of every
// k-means pass, shared by the quantiser's operations.
//
// The assignment is exactly the scan of the centres in order with a strict
// comparison of Euclidean distances (the first of equal distances wins).
// Across the passes of a k-means run it keeps, per vector, an upper bound on
// the distance to its centre and, per group of eight centres (eight slots,
// which a drop may leave empty), a lower bound on the distance to every
// other centre of the group (bounds of Hamerly's
// kind, one per group as in Yinyang k-means), carried over when the centres
// move by the triangle inequality.  Only the groups whose bound fails are
// rescored.  A vector whose bounds prove that no other centre can
// come as near is not rescored; the bounds carry a safety margin over the
// rounding of every computed distance, so a vector whose assignment could
// change is always rescored by the exact kernel and the labels are the
// scan's, ties included.
#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include "ClusterSums.h"
#include "DataSet.h"
#include "RunningSums.h"
#include "ScreenRows.h"

// Storage that starts on a cache line: with eight groups a vector's group
// bounds are then one line, not two.
template <class T>
struct CacheLineAllocator {
    using value_type = T;
    static constexpr std::size_t kAlign = 64;
    CacheLineAllocator() = default;
    template <class U>
    CacheLineAllocator(const CacheLineAllocator<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(kAlign))); }
    void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t(kAlign)); }
    // Elements made without a value are left unset: a split writes every
    // row before any is read, and zeroing tens of megabytes first would add
    // half the cost of the rewrite.
    template <class U>
    void construct(U* p) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const CacheLineAllocator<U>&) const {
        return true;
    }
    template <class U>
    bool operator!=(const CacheLineAllocator<U>&) const {
        return false;
    }
};

// Labels of the vectors and their bounds, valid for one set of centres; and
// the cluster sums of the last pass, which a cluster whose members have not
// changed since reuses (the same members in the same order give the same
// sums, bit for bit).
struct TAssignment {
    bool Valid = false;         // bounds hold for the centres of the last pass
    std::vector<int> Label;     // nearest centre per vector; -1: rescan
    std::vector<double> Upper;  // >= true distance to Label's centre
    // Per vector and group of kLanes slots (slot s in group s / kLanes):
    // <= true distance to every centre of the group other than Label's.
    // Slot s holds centre CentreAt[s], or none (-1); with CentreAt empty,
    // centre c is in slot c.  A dropped centre leaves a hole, so that no
    // other centre changes group and every vector's bounds stay as they are;
    // the next split packs the centres into slots of their own numbers.
    int Groups = 0;
    std::vector<int> CentreAt;
    std::vector<double, CacheLineAllocator<double>> Lower;
    std::vector<double> LowerMin;  // per vector, the least of its group bounds
    // The bounds are brought up to date lazily.  Each pass adds an epoch:
    // the slots' centres as they are then (EpochC slots x D, a hole keeping
    // its last centre's place; empty: not recorded yet) and
    // their errors from the exact centres.  A vector's bounds hold at the
    // epoch of its Stamp and are widened when read by how far each centre has
    // moved since (its net displacement, errors included), so a pass that
    // keeps every centre touches no vector it does not rescore.
    std::vector<int> Stamp;
    int EpochC = 0;
    std::vector<std::vector<double>> EpochCentres, EpochErr;
    // The drift of every slot's centre since each epoch up to epoch DriftE
    // (0: none kept), as the last pass worked it out: the next pass copies
    // the entries of the slots whose centre has not moved since.
    std::vector<double> DriftCentre;
    int DriftE = 0;
    TSumsCache Cache;  // the cluster sums of the labels last summed
    // Within a k-means run: the running sums that follow the labels pass by
    // pass, and per centre a bound on its distance from the exact centre
    // (the mean of the data-order sums; empty or 0: the centre is exact).
    // Every bound above is on the distances to the exact centres.  Moves:
    // the vectors the last assignment moved away from their Run.Counted
    // cluster, ascending.
    TRunningSums Run;
    std::vector<double> CentreErr;
    std::vector<int> Moves, MovedFrom;
    // The rows in single precision for the screen of the rescoring, made
    // with the first bounds for the data and shared by copies of A.
    std::shared_ptr<const TScreenRows> Screen;
    // The groups that hold the last split's two copies.  In the pass after
    // the first of their run the copies jump to the means of their halves,
    // further than most vectors' room, and nearly every vector would be
    // rescored for their groups alone; so in the pass FreshIn passes from
    // now (0: none), every vector that reaches the second test has those
    // groups' bounds worked out afresh in floats instead.
    std::vector<int> FreshGroups;
    int FreshIn = 0;
};

namespace vqnear {

// Assigns every vector of X to its nearest centre among the first C rows of
// Mean.  Uses A's bounds when valid and leaves A valid for these centres.
// Where A.CentreErr holds errors, the centres are approximations of exact
// ones (A.Run's counted vectors' data-order means): a label is taken from
// them only when it wins by more than the errors, and otherwise from the
// exact centres, so the labels are those of the exact centres either way.
// Leaves in A.Moves the vectors now labelled other than A.Run counted them
// (and in A.MovedFrom where they were counted), and moves them in A.Run.
void AssignAll(const TMatrix& X, const std::vector<std::vector<double>>& Mean, int C, TAssignment& A);

// The centres moved from Old[c] to New[Map[c]] (Map[c] = -1 where centre c
// was dropped): the bounds are widened by each centre's movement and the
// labels renumbered; vectors of dropped centres are rescored next pass.
void MoveCentres(TAssignment& A, const std::vector<std::vector<double>>& Old, int OldC,
                 const std::vector<std::vector<double>>& New, const std::vector<int>& Map, int D);

// The same, where the centres are approximations: A.CentreErr bounds the
// old ones' distance from the exact centres and NewErr the new ones'; the
// drift recorded bounds the exact centres' movement.  A.CentreErr becomes
// NewErr.
void MoveCentres(TAssignment& A, const std::vector<std::vector<double>>& Old, int OldC,
                 const std::vector<std::vector<double>>& New, const std::vector<int>& Map, int D,
                 const std::vector<double>& NewErr);

// Two centres were appended after the C centres, each `offset` away from
// centre `split`: their groups' bounds come from the split centre's, and
// the split centre's vectors are rescored next pass.  With `before`, A as
// it was before the split is left there, for a roll-back (swap them back);
// its storage is reused, and the rows of group bounds and the drift history,
// which the split replaces, are handed over instead of copied.
void AddSplitCentres(TAssignment& A, int split, int C, double offset, int D, TAssignment* before = nullptr);

// Bounds on the members that the first pass after a split of centre
// `split` (of the C centres A holds bounds for) into two copies, Mean[C] and
// Mean[C + 1], each at most `offset` from it, gives the split centre
// (share[0]) and each copy (share[1], share[2]).  A vector of another
// cluster counts for none when its bounds, or else its distances to the
// four centres, prove its own centre the scan's choice over all three;
// every other vector counts for the nearest of the three, which takes it if
// any of them does.  The count stops once two shares have reached `cap`.
// False where A holds no bounds for these centres.  A is not changed (but
// for the drift history's cache).
bool SplitShares(const TMatrix& X, const std::vector<std::vector<double>>& Mean, TAssignment& A, int split, int C,
                 double offset, long long cap, long long share[3]);

// The margin that covers the rounding of a computed distance over D
// components: |computed - true| <= Rho(D) * true + kAbsMargin.
double Rho(int D);

// Whether the assignment keeps bounds for vectors of D components (with few
// components it scans every centre instead).
bool KeepsBounds(int D);
constexpr double kAbsMargin = 1e-150;

}  // namespace vqnear
