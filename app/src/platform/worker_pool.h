// The asynchronous task runtime: worker threads that run posted tasks in the
// order they were posted, several at a time. The commands that read or write
// the index run here, off the main thread. Threads are started as tasks come
// (up to a fixed number) and end after a while without tasks, so an idle
// program holds none. An idle task, when set, runs once after the pool has
// had nothing to do for a while since its last task: the place for work that
// gives back what the tasks kept for the next one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace nalvo::platform {

class WorkerPool {
public:
    // How long a thread waits for a task before it ends.
    static constexpr std::chrono::milliseconds kIdleExit{5000};

    // Runs at most `threads` tasks at once (at least one), on threads named
    // "worker".
    explicit WorkerPool(std::size_t threads, std::chrono::milliseconds idle_exit = kIdleExit);
    // Runs every task still queued, then waits until the threads have ended.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues task for the next free worker; never blocks. A task must not throw.
    void post(std::function<void()> task);

    // Sets the idle task (replacing an earlier one; an empty function clears
    // it): it runs once on a worker thread when `after` has passed since the
    // last task ended with nothing queued or running, and again after each
    // later task. `after` should be shorter than the idle exit, or the task
    // waits for the next one. Any thread may call it; the task must not throw.
    void set_idle_task(std::function<void()> task, std::chrono::milliseconds after);

    // The most tasks that run at once.
    std::size_t thread_count() const { return max_threads_; }
    // The threads that exist now (for tests and benchmarks).
    std::size_t live_threads() const;

private:
    void run();
    // The idle task when it is due now, taken; else empty (mutex_ held).
    std::function<void()> take_due_idle_task(std::chrono::steady_clock::time_point now);

    const std::size_t max_threads_;
    const std::chrono::milliseconds idle_exit_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;  // to the threads: a task, a due idle task, or stop
    std::condition_variable ended_;  // to the destructor: a thread ended
    std::deque<std::function<void()>> tasks_;
    std::size_t live_ = 0;  // threads started and not ended
    std::size_t busy_ = 0;  // of which running a task
    std::function<void()> idle_task_;
    std::chrono::milliseconds idle_after_{0};
    bool idle_due_ = false;  // a task ended since the idle task last ran
    std::chrono::steady_clock::time_point last_end_{};
    bool stopping_ = false;
};

// The program's one pool, created on first use with 4 threads at most and kept
// to the end of the process (it is never destroyed, so no task outlives its
// threads).
WorkerPool& task_pool();

// Runs task on task_pool().
inline void spawn_task(std::function<void()> task) { task_pool().post(std::move(task)); }

}  // namespace nalvo::platform
