// What the nearest-centre searches and the k-means passes did, counted since
// the process started (or the last reset), for benchmarks and for the tests
// that show a path ran.
#pragma once

namespace vqcount {

enum Counter {
    kPasses,         // assignment passes with bounds
    kHoledPasses,    // of them, passes with holes left by dropped centres in the slots
    kVisited,        // vectors whose bounds a pass read
    kSecondTests,    // vectors the first bound test left to the second
    kRescored,       // vectors whose bounds did not settle them
    kExactRescored,  // of them, those the single-precision screen could not decide
    kMoved,          // vectors that changed cluster
    kRowsResummed,   // rows added again into exact (data-order) cluster sums
    kCloseCalls,     // vectors labelled from the exact centres: too close to call on the running ones
    kExactStops,     // stop tests decided on exact centres
    kFreshBounds,    // group bounds worked out afresh for a split's copies (vector x group)
    kSkippedSplits,  // splits proved to be rolled back after their first pass, and not made
    kScored,         // vector-centre distances computed by the nearest-centre searches
    kSkipped,        // and skipped by their bounds
    kNumCounters
};

void Add(Counter c, long long n);
long long Read(Counter c);
void ResetPasses();     // the pass counters, kPasses to kSkippedSplits
void ResetDistances();  // kScored and kSkipped

}  // namespace vqcount
