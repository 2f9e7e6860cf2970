// The asynchronous task runtime: a fixed set of worker threads, created once,
// that run posted tasks in the order they were posted, several at a time. The
// commands that read or write the index run here, off the main thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace nalvo::platform {

class WorkerPool {
public:
    // Starts `threads` worker threads (at least one), named "worker".
    explicit WorkerPool(std::size_t threads);
    // Runs every task still queued, then joins the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues task for the next free worker; never blocks. A task must not throw.
    void post(std::function<void()> task);

    std::size_t thread_count() const { return threads_.size(); }

private:
    void run();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The program's one pool, created on first use with 4 threads and kept to the
// end of the process (it is never destroyed, so no task outlives its threads).
WorkerPool& task_pool();

// Runs task on task_pool().
inline void spawn_task(std::function<void()> task) { task_pool().post(std::move(task)); }

}  // namespace nalvo::platform
