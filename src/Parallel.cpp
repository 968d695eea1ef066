// A small persistent thread pool for vqpar::ForChunks.
//
// One job runs on the pool at a time; a second caller that finds the pool
// busy (another Python thread in a call of its own) runs its chunks alone in
// its own thread, which gives the same results.  After fork() the child
// starts a fresh pool, since the parent's threads do not exist there.  When
// the system refuses more threads (a process or memory limit), the pool
// keeps those it has and the work runs on fewer, at worst on the caller
// alone: the results are the same, and nothing waits for a thread that never
// started.
#include "Parallel.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace vqpar {
namespace {

std::atomic<int> gRequested{0};  // 0: default
std::atomic<bool (*)()> gHook{nullptr};

int Cores() {
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? int(std::min(hw, 1u << 20)) : 1;
}

int DefaultThreads() {
    if (const char* env = std::getenv("VQGAUSS_NUM_THREADS")) {
        char* end = nullptr;
        const long n = std::strtol(env, &end, 10);
        if (end != env && n > 0) return int(std::min<long>(n, MaxThreads()));
    }
    return Cores();
}

// One loop handed to the pool.  The chunks are dealt out in contiguous
// ranges, one per seat (the caller has seat 0), and each thread works
// through its own range before it takes chunks from the others'.  Loops over
// the same vectors pass after pass so give each thread the same vectors each
// time, which stay in its caches, while a thread that finishes early still
// helps the others.
struct Job {
    const std::function<void(int)>* body = nullptr;
    int nChunks = 0;
    int seats = 1;
    std::unique_ptr<std::atomic<int>[]> next;  // per seat: its range's next chunk
    std::atomic<int> joined{1};                // seats taken, the caller's included
    std::atomic<int> active{0};                // workers inside this job
    std::atomic<bool> stop{false};
    std::mutex errorMutex;
    std::exception_ptr error;

    Job(const std::function<void(int)>& body, int nChunks, int seats)
        : body(&body), nChunks(nChunks), seats(seats), next(new std::atomic<int>[seats]) {
        for (int s = 0; s < seats; ++s) next[s] = Begin(s);
    }
    int Begin(int seat) const { return int((long long)nChunks * seat / seats); }

    // The next chunk for `seat`: from its own range, else from the others'
    // in turn; nChunks when none is left.
    int Take(int seat) {
        for (int k = 0; k < seats; ++k) {
            const int s = (seat + k) % seats;
            if (next[s].load(std::memory_order_relaxed) >= Begin(s + 1)) continue;
            const int c = next[s].fetch_add(1);
            if (c < Begin(s + 1)) return c;
        }
        return nChunks;
    }

    // Takes chunks until none is left or the job is stopped.
    void Work(int seat, std::chrono::steady_clock::time_point* lastPoll) {
        const bool caller = seat == 0;
        for (;;) {
            if (stop.load(std::memory_order_relaxed)) return;
            const int c = Take(seat);
            if (c >= nChunks) return;
            try {
                (*body)(c);
            } catch (...) {
                std::lock_guard<std::mutex> lock(errorMutex);
                if (!error) error = std::current_exception();
                stop = true;
                return;
            }
            if (caller) {
                const auto now = std::chrono::steady_clock::now();
                if (now - *lastPoll >= std::chrono::milliseconds(kInterruptPollMs)) {
                    *lastPoll = now;
                    bool (*hook)() = gHook.load();
                    if (hook && hook()) {
                        std::lock_guard<std::mutex> lock(errorMutex);
                        if (!error) error = std::make_exception_ptr(Interrupted());
                        stop = true;
                        return;
                    }
                }
            }
        }
    }
};

class Pool {
public:
    // Starts workers up to `workers` in all, as many as the system allows.
    // Called only while no job runs.
    void Grow(int workers) {
        while (int(threads_.size()) < workers) {
            try {
                threads_.emplace_back([this] { Loop(); });
            } catch (const std::exception&) {  // std::system_error, std::bad_alloc
                return;
            }
        }
    }
    ~Pool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }
    int Workers() const { return int(threads_.size()); }

    // Runs the job with up to `helpers` pool threads beside the caller.
    void Run(Job& job, int helpers, std::chrono::steady_clock::time_point* lastPoll) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = &job;
            seats_ = std::min(helpers, Workers());
            ++generation_;
        }
        wake_.notify_all();
        job.Work(0, lastPoll);
        // No new worker may join once the caller is done; wait for those inside.
        {
            std::unique_lock<std::mutex> lock(mutex_);
            job_ = nullptr;
            done_.wait(lock, [&] { return job.active.load() == 0; });
        }
    }

private:
    void Loop() {
        unsigned long seen = 0;
        for (;;) {
            Job* job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return quit_ || (job_ && generation_ != seen && seats_ > 0); });
                if (quit_) return;
                seen = generation_;
                --seats_;
                job = job_;
                job->active.fetch_add(1);
            }
            job->Work(job->joined.fetch_add(1) % job->seats, nullptr);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                job->active.fetch_sub(1);
            }
            done_.notify_all();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    Job* job_ = nullptr;
    int seats_ = 0;
    unsigned long generation_ = 0;
    bool quit_ = false;
};

std::mutex gPoolMutex;  // held by the one caller that owns the pool
Pool* gPool = nullptr;  // leaked at exit on purpose: no joins during teardown
pid_t gPoolPid = 0;
thread_local std::chrono::steady_clock::time_point tLastPoll{};

}  // namespace

int MaxThreads() { return kMaxThreadsPerCore * Cores(); }

int NumThreads() {
    const int n = gRequested.load();
    return n > 0 ? n : DefaultThreads();
}

void SetNumThreads(int n) { gRequested = n > 0 ? std::min(n, MaxThreads()) : 0; }

void SetInterruptHook(bool (*hook)()) { gHook = hook; }

void ForChunks(int nChunks, const std::function<void(int)>& body) {
    if (nChunks <= 0) return;
    const int helpers = std::min(NumThreads(), nChunks) - 1;
    Job job(body, nChunks, helpers + 1);
    std::unique_lock<std::mutex> own(gPoolMutex, std::defer_lock);
    if (helpers > 0 && own.try_lock()) {
        if (!gPool || gPoolPid != getpid()) {
            // A pool from before fork() has no threads in this process: leave it.
            gPool = new (std::nothrow) Pool();
            gPoolPid = getpid();
        }
        if (gPool) gPool->Grow(helpers);
        if (gPool && gPool->Workers() > 0)
            gPool->Run(job, helpers, &tLastPoll);
        else
            job.Work(0, &tLastPoll);
    } else {
        job.Work(0, &tLastPoll);
    }
    if (job.error) std::rethrow_exception(job.error);
}

void Poll() {
    const auto now = std::chrono::steady_clock::now();
    if (now - tLastPoll < std::chrono::milliseconds(kInterruptPollMs)) return;
    tLastPoll = now;
    bool (*hook)() = gHook.load();
    if (hook && hook()) throw Interrupted();
}

}  // namespace vqpar
