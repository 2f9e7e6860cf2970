/*
 * Covers three promises of WorkerPool: tasks overlap in time, destroying a pool first runs what is
 * queued, and task_pool hands out one shared object with at least two threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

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
            // Waiting releases m, so the other task can enter and raise arrived; on a single
            // thread the first wait would run into its timeout.
            if (cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == 2; })) ++done;
        });
    }
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == 2; }));
    // A waiting task must take m again before it can raise done.
    lock.unlock();
    while (done.load() < 2) std::this_thread::yield();
}

TEST(WorkerPool, RunsEveryQueuedTaskBeforeItStops) {
    std::atomic<int> ran{0};
    {
        WorkerPool pool(3);
        for (int i = 0; i < 200; ++i) pool.post([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 200);
}

TEST(WorkerPool, TheSharedPoolIsOneAndHasSeveralThreads) {
    EXPECT_EQ(&nalvo::platform::task_pool(), &nalvo::platform::task_pool());
    EXPECT_GE(nalvo::platform::task_pool().thread_count(), 2u);
}
