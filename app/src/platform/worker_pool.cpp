#include "platform/worker_pool.h"

#include "base/thread_start.h"

namespace nalvo::platform {

WorkerPool::WorkerPool(std::size_t threads, std::chrono::milliseconds idle_exit)
    : max_threads_(threads == 0 ? 1 : threads), idle_exit_(idle_exit) {}

WorkerPool::~WorkerPool() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    ready_.notify_all();
    ended_.wait(lock, [&] { return live_ == 0; });
}

std::size_t WorkerPool::live_threads() const {
    std::lock_guard lock(mutex_);
    return live_;
}

void WorkerPool::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    // A waiting thread takes it; with none waiting, a new one while there is room.
    if (live_ - busy_ < tasks_.size() && live_ < max_threads_) {
        // Without a new thread the task waits for one that is there (or for
        // the next post when there is none yet).
        if (start_detached([this] { run(); })) ++live_;
    }
    ready_.notify_one();
}

void WorkerPool::set_idle_task(std::function<void()> task, std::chrono::milliseconds after) {
    std::lock_guard lock(mutex_);
    idle_task_ = std::move(task);
    idle_after_ = after;
    ready_.notify_all();
}

std::function<void()> WorkerPool::take_due_idle_task(std::chrono::steady_clock::time_point now) {
    if (!idle_due_ || !idle_task_ || !tasks_.empty() || busy_ != 0 || now < last_end_ + idle_after_) return {};
    idle_due_ = false;
    return idle_task_;
}

void WorkerPool::run() {
    set_current_thread_name("worker");
    std::unique_lock lock(mutex_);
    auto waiting_since = std::chrono::steady_clock::now();
    for (;;) {
        std::function<void()> task;
        bool idle_task = false;
        if (!tasks_.empty()) {
            task = std::move(tasks_.front());
            tasks_.pop_front();
        } else if ((task = take_due_idle_task(std::chrono::steady_clock::now()))) {
            idle_task = true;
        }
        if (task) {
            ++busy_;
            lock.unlock();
            task();
            task = nullptr;  // what the task holds goes before the pool counts it done
            lock.lock();
            --busy_;
            waiting_since = std::chrono::steady_clock::now();
            if (!idle_task) {
                idle_due_ = true;
                last_end_ = waiting_since;
            }
            continue;
        }
        if (stopping_) break;
        // Wait for a task or for the idle task's moment; end after idle_exit_
        // without either. While the idle task is still to run a thread stays;
        // while another thread is busy, that one runs it when it is done.
        const auto now = std::chrono::steady_clock::now();
        const bool idle_pending = idle_due_ && idle_task_;
        if (!idle_pending && now >= waiting_since + idle_exit_) break;
        const auto until = !idle_pending ? waiting_since + idle_exit_
                           : busy_ == 0  ? last_end_ + idle_after_
                                         : now + idle_exit_;
        ready_.wait_until(lock, until);
    }
    --live_;
    ended_.notify_all();
}

WorkerPool& task_pool() {
    static WorkerPool* const pool = new WorkerPool(4);
    return *pool;
}

}  // namespace nalvo::platform
