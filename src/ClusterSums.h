// Cluster sums in data order: per cluster, the member count and the sums and
// sums of squares of each component, the members added in data order, as
// a k-means pass defines them.  The work is split by cluster (or by
// component), never across the members of one cluster, so the bits are the
// same for any number of threads.  No Python in here.
#pragma once

#include <vector>

#include "DataSet.h"

// Per cluster: member count, and the sum and the sum of squares of each
// component over the members, vectors in data order.
struct TClusterSums {
    std::vector<int> Count;          // C
    std::vector<double> Sum, SumSq;  // C x D
};

// The sums of the labels last summed, kept so that a cluster whose members
// have not changed since reuses them (the same members in the same order
// give the same sums, bit for bit).
struct TSumsCache {
    std::vector<int> Summed;      // label of each vector in Sums; -1 unknown
    std::vector<char> SumsValid;  // per cluster
    std::vector<char> Changed;    // per cluster: a vector joined or left it since Sums
    TClusterSums Sums;
    // Per cluster, its running sums after every 32nd member (data order):
    // that member's index (CheckAt) and the Sum and then the SumSq row so
    // far (CheckSums, 2 x D per checkpoint).  A cluster whose first changed
    // member comes late is re-added from the last checkpoint before it,
    // which holds the same partial sums bit for bit.
    std::vector<std::vector<int>> CheckAt;
    std::vector<std::vector<double>> CheckSums;

    // Whether Changed is kept for N vectors and C clusters: the assignment
    // then marks the clusters that vectors join or leave.
    bool Tracks(int N, int C) const { return int(Summed.size()) == N && int(Changed.size()) == C; }
};

namespace vqsums {

// The sums of the C clusters of the labels (a vector labelled -1 counts in
// none).
TClusterSums SumClusters(const TMatrix& X, const std::vector<int>& Label, int C);

// The same, re-summing only the clusters whose members changed since the
// cache's sums were taken; kept in the cache.
const TClusterSums& SumClusters(const TMatrix& X, const std::vector<int>& Label, TSumsCache& S, int C);

// What a renumbering of OldC clusters (c goes to Map[c], -1: dropped)
// leaves: the number of clusters after it, and whether every cluster keeps
// its number (the usual pass, with nothing to renumber).
struct TRenumbering {
    int NewC = 0;
    bool Identity = true;
};
TRenumbering ShapeOf(const std::vector<int>& Map, int OldC);

// The clusters renumbered: c goes to Map[c] (-1: dropped, its vectors
// count as unsummed).
void Renumber(TSumsCache& S, const std::vector<int>& Map, int OldC, int D);

// Two clusters with no sums yet appended after C.
void AddTwo(TSumsCache& S, int C, int D);

}  // namespace vqsums
