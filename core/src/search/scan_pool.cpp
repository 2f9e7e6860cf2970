#include "search/scan_pool.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/thread_start.h"

namespace nalvo {

struct ScanPool::Job {
    std::size_t n;
    const std::function<void(std::size_t)>* task;
    std::atomic<std::size_t> next{0};
    unsigned workers = 0;  // pool threads working on it (mutex_ held)

    bool tasks_left() const { return next.load(std::memory_order_relaxed) < n; }
    void work() {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) (*task)(i);
    }
};

ScanPool::ScanPool(unsigned threads, std::chrono::milliseconds idle_exit)
    : max_threads_(std::max(threads, 1u)), idle_exit_(idle_exit) {}

ScanPool::~ScanPool() {
    std::unique_lock lock(mutex_);
    stop_ = true;
    wake_.notify_all();
    done_.wait(lock, [&] { return live_ == 0; });
}

unsigned ScanPool::live_threads() const {
    std::lock_guard lock(mutex_);
    return live_;
}

ScanPool::Job* ScanPool::job_with_tasks_left() const {
    for (Job* j : jobs_)
        if (j->tasks_left()) return j;
    return nullptr;
}

void ScanPool::worker_loop() {
    set_current_thread_name("search");
    std::unique_lock lock(mutex_);
    for (;;) {
        Job* job = job_with_tasks_left();
        if (!job) {
            ++idle_;
            const bool work = wake_.wait_for(lock, idle_exit_, [&] { return stop_ || job_with_tasks_left(); });
            --idle_;
            if (stop_ || !work) break;
            continue;
        }
        ++job->workers;
        lock.unlock();
        job->work();
        lock.lock();
        if (--job->workers == 0) done_.notify_all();
    }
    --live_;
    done_.notify_all();
}

void ScanPool::run(std::size_t n, const std::function<void(std::size_t)>& task) {
    if (n == 0) return;
    Job job;
    job.n = n;
    job.task = &task;
    if (n > 1 && max_threads_ > 1) {
        std::lock_guard lock(mutex_);
        jobs_.push_back(&job);
        // Threads for this run's other tasks: the idle ones first (woken one by
        // one, so that the rest sleep on), then new ones.
        const unsigned wanted = static_cast<unsigned>(std::min<std::size_t>(n - 1, max_threads_ - 1));
        for (unsigned i = 0; i < std::min(wanted, idle_); ++i) wake_.notify_one();
        for (unsigned have = idle_; have < wanted && live_ < max_threads_ - 1; ++have) {
            // When none can be started: fewer helpers, and the caller works
            // through what is left.
            if (!start_detached([this] { worker_loop(); })) break;
            ++live_;
        }
    }
    job.work();
    if (n > 1 && max_threads_ > 1) {
        // Every task is taken; the threads that took some finish them.
        std::unique_lock lock(mutex_);
        jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
        done_.wait(lock, [&] { return job.workers == 0; });
    }
}

ScanPool& default_scan_pool() {
    // Every hardware thread: the scan is short and the caller waits for it.
    static ScanPool pool(std::max(std::thread::hardware_concurrency(), 1u));
    return pool;
}

}  // namespace nalvo
