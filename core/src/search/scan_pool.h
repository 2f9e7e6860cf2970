// A pool of threads for splitting one step of a search (a scan of the name
// index, the parts of a content query) into tasks. Threads are started when a
// run needs them and end after they have had nothing to do for a while, so an
// idle program holds none; a search that follows a pause pays a few thread
// starts. Several runs, from different threads, may be in progress at once
// and share the threads; every caller also works on its own run's tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace nalvo {

class ScanPool {
public:
    // How long a thread waits for work before it ends.
    static constexpr std::chrono::milliseconds kIdleExit{4000};

    // threads counts the caller: at most threads - 1 threads of the pool help
    // one run; 1 runs everything on the caller.
    explicit ScanPool(unsigned threads, std::chrono::milliseconds idle_exit = kIdleExit);
    // Waits until the pool's threads have ended. No run may be in progress.
    ~ScanPool();
    ScanPool(const ScanPool&) = delete;
    ScanPool& operator=(const ScanPool&) = delete;

    // The most threads that work on one run, the caller's included.
    unsigned threads() const { return max_threads_; }
    // The pool's threads that exist now (for tests and benchmarks).
    unsigned live_threads() const;

    // Runs task(i) for every i in [0, n), each once, on the caller's thread and
    // the pool's; returns when all have finished. Any thread may call it, also
    // while other runs are in progress (they share the pool's threads) and from
    // inside a task. The tasks of one run may run one after the other on one
    // thread, so they must not wait for each other.
    void run(std::size_t n, const std::function<void(std::size_t)>& task);

private:
    struct Job;
    void worker_loop();
    Job* job_with_tasks_left() const;  // mutex_ held

    const unsigned max_threads_;
    const std::chrono::milliseconds idle_exit_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;    // to the pool's threads: a task to take, or stop
    std::condition_variable done_;    // to callers: a thread left a job; to the destructor: a thread ended
    std::vector<Job*> jobs_;          // runs in progress
    unsigned live_ = 0;               // threads started and not ended
    unsigned idle_ = 0;               // of which waiting for work
    bool stop_ = false;
};

// The pool that searches use: as many threads as the machine has hardware
// threads, kept only while searches come.
ScanPool& default_scan_pool();

}  // namespace nalvo
