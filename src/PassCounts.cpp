/*
 * Keeps process-wide atomic tallies that concurrent threads can add to without losing counts.
 */
#include "PassCounts.h"

#include <atomic>

namespace vqcount {

namespace {
std::atomic<long long> gCounts[kNumCounters];
}

// Relaxed order keeps each addition atomic but orders no other memory.
void Add(Counter c, long long n) { gCounts[c].fetch_add(n, std::memory_order_relaxed); }
long long Read(Counter c) { return gCounts[c].load(); }
void ResetPasses() {
    // Relies on the enum's order: kScored and kSkipped follow kSkippedSplits, so they keep their
    // values.
    for (int c = kPasses; c <= kSkippedSplits; ++c) gCounts[c] = 0;
}
void ResetDistances() {
    gCounts[kScored] = 0;
    gCounts[kSkipped] = 0;
}

}  // namespace vqcount
