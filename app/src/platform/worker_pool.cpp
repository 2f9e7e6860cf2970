/*
 * Runs queued tasks on a fixed set of threads that share one queue, guarded by a mutex and
 * signalled through a condition variable. Destruction lets the workers empty the queue before
 * joining them.
 */
#include "platform/worker_pool.h"

#include "platform/threads.h"

namespace nalvo::platform {

WorkerPool::WorkerPool(std::size_t threads) {
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
    {
        // Setting the flag under the mutex keeps a worker that is about to sleep from missing the
        // wake-up.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
}

void WorkerPool::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
}

void WorkerPool::run() {
    set_current_thread_name("worker");
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) return;  // stopping, and nothing left to run
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // The mutex is released here, so tasks can overlap and may post further ones.
        task();
    }
}

WorkerPool& task_pool() {
    static WorkerPool* const pool = new WorkerPool(4);
    return *pool;
}

}  // namespace nalvo::platform
