// The parallel chunk loop shared by the quantiser and the mixture.
//
// Work is cut into chunks whose size depends on the work alone, never on the
// number of threads, and each chunk writes only its own outputs; sums that
// must follow data order are split across clusters, components or
// dimensions instead of across vectors.  So every result is the same for
// any number of threads.
//
// The calling thread takes part in the work and, between its chunks, asks
// the interrupt hook (installed by the Python binding) whether to stop; the
// hook is asked at most every kInterruptPollMs.  No Python in here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

namespace vqpar {

constexpr int kInterruptPollMs = 20;

// Raised in the calling thread when the hook asked to stop; every worker has
// finished its chunk by then and nothing is left running.
struct Interrupted : std::exception {
    const char* what() const noexcept override { return "interrupted"; }
};

// Threads used per loop: VQGAUSS_NUM_THREADS when set to a positive number,
// else the number of cores.  SetNumThreads(n <= 0) returns to that default.
// Either is capped at MaxThreads(), kMaxThreadsPerCore per core: more
// threads than that only wait for the cores, and each costs a stack.
constexpr int kMaxThreadsPerCore = 4;
int MaxThreads();
int NumThreads();
void SetNumThreads(int n);

// The hook returns true to stop the running operation.  It is called only
// from the thread that started the operation.
void SetInterruptHook(bool (*hook)());

// Runs body(c) for every chunk c in [0, nChunks), spread over the threads.
// The first exception of any chunk (or Interrupted) is rethrown here after
// all started chunks have ended.
void ForChunks(int nChunks, const std::function<void(int)>& body);

// For serial loops: asks the hook when kInterruptPollMs have passed since
// the last time, and throws Interrupted if it says stop.
void Poll();

// n doubles, all 0, on cache lines that no other table shares: for sums that
// one chunk of a loop writes alone.  Chunks writing neighbouring entries of
// one shared table would pass its lines back and forth at every addition.
class TPrivateDoubles {
public:
    explicit TPrivateDoubles(std::size_t n) : buf_(n + 2 * kLine, 0.0) {}
    double* data() {
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(buf_.data()) % (kLine * sizeof(double));
        return buf_.data() + (at ? kLine - at / sizeof(double) : 0);
    }

private:
    static constexpr std::size_t kLine = 64 / sizeof(double);  // doubles per cache line
    std::vector<double> buf_;
};

}  // namespace vqpar
