/*
 * Checks the worker pool's promises: tasks run side by side, queued tasks finish before
 * destruction ends, threads come and go with the work, and an idle task fires once per pause.
 * Tasks report through atomics or under a mutex, and the tests wait for those counts with generous
 * time limits, using fixed sleeps where something must not happen.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/worker_pool.h"

using nalvo::platform::WorkerPool;

// Two tasks that each wait for the other can only finish when they run at once.
TEST(WorkerPool, RunsSeveralTasksAtOnce) {
    WorkerPool pool(2);
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    std::atomic<int> done{0};
    for (int i = 0; i < 2; ++i) {
        pool.post([&] {
            std::unique_lock lock(m);
            ++arrived;
            cv.notify_all();
            // Waiting releases the mutex, which lets the other task enter and raise arrived to 2.
            if (cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == 2; })) ++done;
        });
    }
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == 2; }));
    // The tasks must take the mutex again to return from their wait, so holding it here would keep
    // done from reaching 2.
    lock.unlock();
    while (done.load() < 2) std::this_thread::yield();
}

TEST(WorkerPool, RunsEveryQueuedTaskBeforeItStops) {
    std::atomic<int> ran{0};
    {
        // The inner scope destroys the pool before ran is read, so its destructor has to drain the
        // queue.
        WorkerPool pool(3);
        for (int i = 0; i < 200; ++i) pool.post([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 200);
}

TEST(WorkerPool, TheSharedPoolIsOneAndHasSeveralThreads) {
    EXPECT_EQ(&nalvo::platform::task_pool(), &nalvo::platform::task_pool());
    EXPECT_GE(nalvo::platform::task_pool().thread_count(), 2u);
}

namespace {

// Polls every 5 ms for up to ten seconds; the predicate is tried at least once.
template <typename Pred>
bool eventually(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

TEST(WorkerPool, ThreadsComeWithTasksAndEndWhenIdle) {
    WorkerPool pool(3, std::chrono::milliseconds(50));
    // Creating the pool starts no thread; the first post does.
    EXPECT_EQ(pool.live_threads(), 0u);
    std::atomic<int> ran{0};
    for (int i = 0; i < 20; ++i) pool.post([&] { ++ran; });
    EXPECT_TRUE(eventually([&] { return ran.load() == 20; }));
    EXPECT_LE(pool.live_threads(), 3u);
    EXPECT_TRUE(eventually([&] { return pool.live_threads() == 0; }));
    // Tasks posted after the threads have gone still run.
    pool.post([&] { ++ran; });
    EXPECT_TRUE(eventually([&] { return ran.load() == 21; }));
}

// The idle task runs once per pause after tasks, never while a task runs, and
// not at all before the first task.
TEST(WorkerPool, TheIdleTaskRunsOnceAfterEachPause) {
    // Threads stay for 2000 ms, far longer than the pauses here, so the idle task cannot depend on
    // threads ending.
    WorkerPool pool(2, std::chrono::milliseconds(2000));
    std::atomic<int> idle_runs{0}, running{0};
    std::atomic<bool> ran_beside_a_task{false};
    pool.set_idle_task(
        [&] {
            if (running.load() != 0) ran_beside_a_task = true;
            ++idle_runs;
        },
        std::chrono::milliseconds(30));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(idle_runs.load(), 0);  // no task yet, so nothing to give back

    for (int round = 1; round <= 2; ++round) {
        // Four tasks of 40 ms on two threads take about 80 ms, with gaps far shorter than the 30
        // ms idle delay, so each round has one pause.
        for (int i = 0; i < 4; ++i)
            pool.post([&] {
                ++running;
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
                --running;
            });
        EXPECT_TRUE(eventually([&] { return idle_runs.load() == round; })) << round;
        // Five times the idle delay, enough for a wrongly repeated run to show.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(idle_runs.load(), round) << round;  // once per pause
    }
    EXPECT_FALSE(ran_beside_a_task.load());
}
