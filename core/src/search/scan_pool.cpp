/*
 * Spreads the indices of one run over sleeping workers and the caller. run publishes a Job from
 * its own stack under mutex_ and raises generation_; woken workers count themselves in busy_ and
 * claim indices from the job's atomic counter. The caller claims indices too, then waits for busy_
 * to reach zero before the Job goes away.
 */
#include "search/scan_pool.h"

#include <algorithm>
#include <atomic>

namespace nalvo {

struct ScanPool::Job {
    std::size_t n;
    const std::function<void(std::size_t)>* task;
    std::atomic<std::size_t> next{0};

    void work() {
        // fetch_add hands each index to one thread: with n = 3, a thread stops at its first value
        // of 3 or more.
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) (*task)(i);
    }
};

ScanPool::ScanPool(unsigned threads) {
    for (unsigned i = 1; i < std::max(threads, 1u); ++i) workers_.emplace_back([this] { worker_loop(); });
}

ScanPool::~ScanPool() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
}

void ScanPool::worker_loop() {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        Job* job = job_;
        if (!job) continue;  // woke after that run had ended
        // Counted under the lock that read job_, so run cannot return while this worker still
        // holds the pointer.
        ++busy_;
        lock.unlock();
        job->work();
        lock.lock();
        if (--busy_ == 0) idle_.notify_all();
    }
}

void ScanPool::run(std::size_t n, const std::function<void(std::size_t)>& task) {
    if (n == 0) return;
    std::lock_guard run_lock(run_mutex_);
    Job job;
    job.n = n;
    job.task = &task;
    if (workers_.empty() || n == 1) {
        job.work();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        job_ = &job;
        ++generation_;
    }
    wake_.notify_all();
    job.work();
    // Every chunk has been taken; wait for the workers that took some.
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return busy_ == 0; });
    job_ = nullptr;
}

ScanPool& default_scan_pool() {
    // Every hardware thread: the scan is short and the caller waits for it.
    static ScanPool pool(std::max(std::thread::hardware_concurrency(), 1u));
    return pool;
}

}  // namespace nalvo
