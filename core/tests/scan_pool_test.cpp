#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "search/scan_pool.h"

using namespace nalvo;
using namespace std::chrono_literals;

namespace {

// Waits until pred holds or 10 s have passed; whether it held.
template <typename Pred>
bool eventually(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Every task of a run once, counted per index.
std::vector<int> run_counted(ScanPool& pool, std::size_t n) {
    std::vector<std::atomic<int>> counts(n);
    pool.run(n, [&](std::size_t i) { counts[i].fetch_add(1); });
    std::vector<int> out;
    for (auto& c : counts) out.push_back(c.load());
    return out;
}

}  // namespace

TEST(ScanPool, ThreadsComeWithWorkAndEndWhenIdle) {
    ScanPool pool(4, 50ms);
    EXPECT_EQ(pool.live_threads(), 0u);  // none before the first run
    // A run of tasks that wait for each other's company needs the helpers.
    std::atomic<int> inside{0}, most{0};
    pool.run(8, [&](std::size_t) {
        const int now = ++inside;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(20ms);
        --inside;
    });
    EXPECT_GT(most.load(), 1);
    EXPECT_LE(pool.live_threads(), 3u);  // the caller counts as one of the 4
    EXPECT_TRUE(eventually([&] { return pool.live_threads() == 0; }));
    // After the threads have gone, a run starts them again.
    EXPECT_EQ(run_counted(pool, 100), std::vector<int>(100, 1));
}

TEST(ScanPool, RunsFromSeveralThreadsAtOnceEachRunEveryTaskOnce) {
    ScanPool pool(4);
    std::vector<std::vector<int>> got(6);
    std::vector<std::thread> callers;
    for (std::size_t c = 0; c < got.size(); ++c)
        callers.emplace_back([&, c] { got[c] = run_counted(pool, 200 + c); });
    for (auto& t : callers) t.join();
    for (std::size_t c = 0; c < got.size(); ++c) EXPECT_EQ(got[c], std::vector<int>(200 + c, 1)) << c;
}

TEST(ScanPool, ATaskMayRunThePoolItself) {
    ScanPool pool(3);
    std::atomic<int> inner{0};
    pool.run(6, [&](std::size_t) { pool.run(5, [&](std::size_t) { ++inner; }); });
    EXPECT_EQ(inner.load(), 30);
}

TEST(ScanPool, OneThreadRunsEverythingOnTheCaller) {
    ScanPool pool(1);
    const auto caller = std::this_thread::get_id();
    std::atomic<int> elsewhere{0};
    pool.run(50, [&](std::size_t) {
        if (std::this_thread::get_id() != caller) ++elsewhere;
    });
    EXPECT_EQ(elsewhere.load(), 0);
    EXPECT_EQ(pool.live_threads(), 0u);
}
