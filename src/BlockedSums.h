// The second summation mode: sums over vectors taken in fixed blocks.
//
// A data set is cut into blocks of kSumBlock consecutive vectors counted
// from its first vector (the last block may be shorter).  Within a block
// every sum runs over its vectors in data order from 0, exactly as the
// ordered mode sums the whole set; the block results are then added
// exactly (TExactSums) and rounded once.  The score's log-sum is each
// block's log-addition of its vectors in order, and those are log-added in
// block order.  So a result depends on the data alone: not on how the set is
// cut into pieces, how many threads or processes sum them, or the order in
// which partial results are merged.
//
// The partial sums here cover a piece of the data set that starts at a
// block boundary (FirstVector a multiple of kSumBlock); pieces merge in any
// order.  Blocks of a piece are summed in parallel.  No Python in here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ExactSum.h"
#include "GaussianMixture.h"
#include "Nearest.h"

namespace vqblocked {

constexpr int kSumBlock = 2048;

// A mixture's E-step sums over a piece of the data set.  Sums holds, in
// this order: the posterior mass of each component (K), the posterior-
// weighted x (K x D) and x * x (K x D), the sum of the vectors'
// log-densities (1), the same sum with the exact log-densities of the
// vectors near the E-step's floor (1) and the number of vectors below it
// (1): MixtureSumsSize(K, D) in all.  BlockLogSums[b] is the log-sum of block FirstBlock + b
// (kept only when asked for: the mean-gain stop rule does not need them).
constexpr std::size_t MixtureSumsSize(long long K, long long D) { return std::size_t(2 * K * D + K + 3); }

struct RMixturePart {
    long long Num = 0;
    int K = 0, D = 0;
    vqexact::TExactSums Sums;
    long long FirstBlock = 0;
    std::vector<double> BlockLogSums;
};

// The sums of X, the piece of the data set that starts at vector
// firstVector, under the complete mixture M (checked by the caller).
RMixturePart MixtureSums(const TMatrix& X, long long firstVector, const RModelStage& M, bool blockLogSums);

// The rounded sums of a whole data set's parts (already merged): the
// M-step's input.  blockLogSums, when given, are the log-sums of all blocks
// in block order; else Score stays LSMALL.
void Finish(const RMixturePart& whole, const std::vector<double>* blockLogSums, REMSums& out);

// A codebook's k-means sums over a piece: member counts of the C clusters
// and, in Sums, the members' x (C x D) then x * x (C x D).
struct RCodebookPart {
    long long Num = 0;
    int C = 0, D = 0;
    std::vector<long long> Count;
    vqexact::TExactSums Sums;
};

// X's vectors assigned to their nearest centres of Codebook (checked by the
// caller), as a k-means pass assigns them, and summed by cluster in blocks.
// A piece starts at a block boundary.
RCodebookPart CodebookSums(const TMatrix& X, const RModelStage& Codebook);

// The rounded cluster sums of a whole data set's merged parts.
TClusterSums Finish(const RCodebookPart& whole);

}  // namespace vqblocked
