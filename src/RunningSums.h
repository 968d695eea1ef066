// Running cluster sums: the sums of a k-means run kept up to date by adding
// and subtracting only the vectors that changed cluster, with a bound on how
// far they can lie from the data-order sums.
//
// A k-means pass needs its clusters' means only to place the next pass's
// centres; the exact data-order sums are needed only where a decision could
// depend on their last bits.  So within a run the centres are taken from the
// running sums, every decision made on them is checked against the bound
// (the assignment, the stop test) and falls back to the exact sums where the
// check fails, and the run's result is made from the exact sums.  Each pass
// then costs what changed, not a re-addition of every changed cluster.
// docs/design.md gives the bound and the argument.  No Python in here.
#pragma once

#include <vector>

#include "DataSet.h"

struct TRunningSums {
    std::vector<int> Count;    // members per cluster
    std::vector<double> Sum;   // C x D: running sum of the members
    std::vector<double> Ops;   // additions and subtractions since the sums were exact (incl. those)
    std::vector<double> Mass;  // >= sum of |x| (Euclidean) over every vector added since exact
    std::vector<int> Counted;  // per vector: the cluster its row is counted in, -1 none
    std::vector<double> Norm;  // per vector: >= its Euclidean length
};

namespace vqrun {

// Sizes R for X and C clusters, every vector counted nowhere, when it is not
// already sized for X.
void Start(const TMatrix& X, TRunningSums& R, int C);
bool Started(const TMatrix& X, const TRunningSums& R, int C);

// Vectors Moves (ascending) leave the cluster they are counted in and join
// Label's.
void Apply(const TMatrix& X, TRunningSums& R, const std::vector<int>& Label, const std::vector<int>& Moves);

// The running sums made exact: Sum and Count from the data-order sums S
// (C clusters, every vector counted under Label).
void Reset(TRunningSums& R, const std::vector<int>& Label, const std::vector<int>& Count,
           const std::vector<double>& Sum, int D);

// Cluster c's mean from the running sums, and a bound on its Euclidean
// distance from the mean of the data-order sums (both divided by the count).
void Mean(const TRunningSums& R, int c, int D, double* mean, double* err);

// Exact means of the clusters 0..C-1 of the labels (data-order sums over the
// vectors with that label, divided by the count; -1 counts nowhere):
// Mean[c * D + k], and their counts.
void ExactMeans(const TMatrix& X, const std::vector<int>& Label, int C, std::vector<double>& Mean,
                std::vector<int>& Count);

// Renumbers the clusters: c goes to Map[c] (-1: dropped, its vectors counted
// nowhere).
void Renumber(TRunningSums& R, const std::vector<int>& Map, int OldC, int D);

// Two empty clusters appended after C.
void AddTwo(TRunningSums& R, int C, int D);

}  // namespace vqrun
