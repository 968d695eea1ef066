/*
 * Sums the statistics of an E-step or a k-means pass over one piece of a data set, block by block
 * in parallel, and turns merged pieces into rounded totals. MixtureSums and CodebookSums each hand
 * SumBlocks a function that fills one block's plain double sums; SumBlocks adds these into exact
 * sums held per slot and merges the slots. The log-sums and member counts bypass the exact sums
 * and go into arrays with a separate place for each block, so no two threads write the same
 * element. The Finish overloads do the rounding and belong after all merging.
 */
#include "BlockedSums.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "Parallel.h"

namespace vqblocked {
namespace {

// Runs body(block, values, slot) for every block of an n-vector piece in
// parallel; body fills values (nSums doubles: the block's sums) and may use
// the slot's scratch.  The block sums go into exact sums of the slot's own,
// one slot per thread at a time; the slots are merged at the end.  The exact
// sums make the result the same whichever slot took which block.
template <class Scratch, class Body>
vqexact::TExactSums SumBlocks(int n, std::size_t nSums, Body body) {
    // Values is reused from block to block and not cleared here, so a body must set all nSums
    // entries, or leftovers of an earlier block are added again.
    struct TSlot {
        explicit TSlot(std::size_t nSums) : Sums(nSums), Values(nSums) {}
        vqexact::TExactSums Sums;
        std::vector<double> Values;
        Scratch Work;
    };
    std::mutex mutex;
    // Held by pointer because this vector may reallocate while other threads still work on their
    // slots.
    std::vector<std::unique_ptr<TSlot>> slots;
    std::vector<TSlot*> idle;
    // Rounds up: n = 5000 gives 7047 / 2048 = 3 blocks, the last of 5000 - 4096 = 904 vectors; n =
    // 0 gives none.
    const int nBlocks = (n + kSumBlock - 1) / kSumBlock;
    vqpar::ForChunks(nBlocks, [&](int b) {
        TSlot* slot;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // A slot is made only when all others are in use, so there are never more slots than
            // bodies running at once.
            if (idle.empty()) {
                slots.push_back(std::make_unique<TSlot>(nSums));
                idle.push_back(slots.back().get());
            }
            slot = idle.back();
            idle.pop_back();
        }
        const int b0 = b * kSumBlock;
        body(b, b0, std::min(kSumBlock, n - b0), slot->Values.data(), slot->Work);
        slot->Sums.AddAll(slot->Values.data());
        // The slot goes back only after its sums are updated, since another thread may take it as
        // soon as the lock is released.
        std::lock_guard<std::mutex> lock(mutex);
        idle.push_back(slot);
    });
    vqexact::TExactSums total(nSums);
    for (const auto& slot : slots) total.Merge(slot->Sums);
    return total;
}

// The sign needs its own test: -2048 % 2048 is 0 and would pass the second one.
void RequireBlockStart(long long firstVector) {
    if (firstVector < 0 || firstVector % kSumBlock != 0)
        throw std::invalid_argument("blocked sums: a piece of the data set must start at a multiple of " +
                                    std::to_string(kSumBlock) + " vectors, not at vector " +
                                    std::to_string(firstVector));
}

}  // namespace

RMixturePart MixtureSums(const TMatrix& X, long long firstVector, const RModelStage& M, bool blockLogSums) {
    RequireBlockStart(firstVector);
    RMixturePart part;
    part.Num = X.N;
    part.K = M.Cls;
    part.D = X.D;
    part.FirstBlock = firstVector / kSumBlock;
    const int K = M.Cls, D = X.D;
    const std::size_t KD = std::size_t(K) * D;
    // Sized before the parallel loop, so that each block can write its own entry without a lock.
    if (blockLogSums) part.BlockLogSums.assign((X.N + kSumBlock - 1) / kSumBlock, LSMALL);
    const RPackedMixture P = PackMixture(M, D);
    struct TWork {
        RBlockScratch Scratch;
        REMSums Block;
    };
    // With K = 2 and D = 3 (KD = 6), Sum starts at 0, S1 at 2, S2 at 8, and the single sums sit at
    // 14, 15 and 16. Finish reads the same offsets, so the two must change together.
    part.Sums = SumBlocks<TWork>(X.N, MixtureSumsSize(K, D), [&](int b, int b0, int nb, double* values, TWork& w) {
        BlockSums(X, P, b0, nb, w.Scratch, w.Block);
        std::copy(w.Block.Sum.begin(), w.Block.Sum.end(), values);
        std::copy(w.Block.S1.begin(), w.Block.S1.end(), values + K);
        std::copy(w.Block.S2.begin(), w.Block.S2.end(), values + K + KD);
        values[K + 2 * KD] = w.Block.SumLogDensity;
        values[K + 2 * KD + 1] = w.Block.ExactLogDensity;
        values[K + 2 * KD + 2] = w.Block.Floored;
        if (blockLogSums) part.BlockLogSums[b] = w.Block.Score;
    });
    return part;
}

// Rounds each exact sum once, so whole must already hold all parts; adding up separately finished
// parts would round more than once.
void Finish(const RMixturePart& whole, const std::vector<double>* blockLogSums, REMSums& out) {
    const int K = whole.K, D = whole.D;
    const std::size_t KD = std::size_t(K) * D;
    std::vector<double> all(whole.Sums.Size());
    whole.Sums.RoundedAll(all.data());
    out.Sum.assign(all.begin(), all.begin() + K);
    out.S1.assign(all.begin() + K, all.begin() + K + KD);
    out.S2.assign(all.begin() + K + KD, all.begin() + K + 2 * KD);
    out.SumLogDensity = all[K + 2 * KD];
    out.ExactLogDensity = all[K + 2 * KD + 1];
    out.Floored = all[K + 2 * KD + 2];
    out.Num = double(whole.Num);
    out.Score = LSMALL;
    if (blockLogSums) out.Score = LogSum(blockLogSums->data(), blockLogSums->size());
}

RCodebookPart CodebookSums(const TMatrix& X, const RModelStage& Codebook) {
    const int C = Codebook.Cls, D = X.D;
    const std::size_t CD = std::size_t(C) * D;
    RCodebookPart part;
    part.Num = X.N;
    part.C = C;
    part.D = D;
    TAssignment A;
    vqnear::AssignAll(X, Codebook.Mean, C, A);
    // Counts are integers and add exactly in any order; they are kept per
    // block and added after the parallel loop.
    const int nBlocks = (X.N + kSumBlock - 1) / kSumBlock;
    std::vector<int> counts(std::size_t(nBlocks) * C, 0);
    part.Sums = SumBlocks<char>(X.N, 2 * CD, [&](int b, int b0, int nb, double* values, char&) {
        // This block adds in place, so the slot's previous sums must be wiped first; MixtureSums
        // overwrites every entry instead.
        std::fill(values, values + 2 * CD, 0.0);
        int* count = &counts[std::size_t(b) * C];
        for (int v = b0; v < b0 + nb; ++v) {
            const int c = A.Label[v];
            const double* x = X.Row(v);
            // With C = 4, D = 3 and c = 2, s1 starts at 6 and s2 at 12 + 6 = 18.
            double* s1 = values + std::size_t(c) * D;
            double* s2 = values + CD + std::size_t(c) * D;
            ++count[c];
            for (int i = 0; i < D; ++i) {
                s1[i] += x[i];
                s2[i] += x[i] * x[i];
            }
        }
    });
    part.Count.assign(C, 0);
    for (int b = 0; b < nBlocks; ++b)
        for (int c = 0; c < C; ++c) part.Count[c] += counts[std::size_t(b) * C + c];
    return part;
}

TClusterSums Finish(const RCodebookPart& whole) {
    const std::size_t CD = std::size_t(whole.C) * whole.D;
    TClusterSums S;
    S.Count.resize(whole.C);
    for (int c = 0; c < whole.C; ++c) {
        // Merged counts are long long but S.Count takes an int; 2147483647 still fits, and one
        // more is refused.
        if (whole.Count[c] > 2147483647LL)
            throw std::invalid_argument("blocked sums: a cluster holds more than 2^31 - 1 vectors");
        S.Count[c] = int(whole.Count[c]);
    }
    std::vector<double> all(whole.Sums.Size());
    whole.Sums.RoundedAll(all.data());
    S.Sum.assign(all.begin(), all.begin() + CD);
    S.SumSq.assign(all.begin() + CD, all.end());
    return S;
}

}  // namespace vqblocked
