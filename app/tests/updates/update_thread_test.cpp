/*
 * Runs the updater's background loop and thread body with shortened intervals and tests when
 * checks happen, where they run and what they leave behind. The loop test replaces the check by a
 * timed sleep that logs into a shared record. The thread tests use the real check against a
 * loopback server, or no endpoint at all. Threads that may outlive their test are detached, so
 * what they touch is captured by value or through a shared_ptr, and the test waits on a condition
 * variable or polls the server's log with a 30 second limit.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "update_fixture.h"
#include "updates/updater.h"

namespace nalvo::updates {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the checks of one loop saw. Shared with the loop's thread, which runs
// to the end of the process.
struct Record {
    // Guards the fields below, except started_loop, which is written before the loop's thread
    // exists and only read afterwards.
    std::mutex m;
    std::condition_variable cv;
    Clock::time_point started_loop;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> checks;  // start, end
    // running goes up when a check starts and down when it ends, so most_at_once reaches 2 as soon
    // as two checks overlap.
    int running = 0, most_at_once = 0;
    std::thread::id loop_thread;
    bool checks_on_loop_thread = false;
};

TEST(UpdateLoop, WaitsTheFirstIntervalThenTheSecondFromTheEndOfEachCheck) {
    const UpdateIntervals intervals{milliseconds(300), milliseconds(200)};
    const milliseconds check_time(150);
    auto rec = std::make_shared<Record>();
    // Taken before the thread is created, so a slow thread start can only lengthen the measured
    // first wait, never make it look too short.
    rec->started_loop = Clock::now();
    std::thread loop([rec, intervals, check_time] {
        {
            std::lock_guard lock(rec->m);
            // Stored before the loop starts, so that the first check already has an id to compare
            // with.
            rec->loop_thread = std::this_thread::get_id();
        }
        run_update_loop(intervals, [rec, check_time] {
            Clock::time_point start = Clock::now();
            {
                std::lock_guard lock(rec->m);
                rec->most_at_once = std::max(rec->most_at_once, ++rec->running);
                if (std::this_thread::get_id() == rec->loop_thread) rec->checks_on_loop_thread = true;
            }
            // Sleeps without the lock. Holding it here would make an overlapping check wait at the
            // lock above, and most_at_once would stay 1 whatever the loop did.
            std::this_thread::sleep_for(check_time);
            std::lock_guard lock(rec->m);
            --rec->running;
            // The end is noted just before the check returns. The loop's own wait starts after
            // that, so the gap to the next start cannot come out shorter than the interval.
            rec->checks.emplace_back(start, Clock::now());
            rec->cv.notify_all();
        });
    });
    loop.detach();

    std::unique_lock lock(rec->m);
    // Four checks need at least 300 + 4 * 150 + 3 * 200 = 1500 ms. The lock is held from here to
    // the end of the test, so a later check cannot change the record while it is read.
    ASSERT_TRUE(rec->cv.wait_for(lock, std::chrono::seconds(30), [&] { return rec->checks.size() >= 4; }));
    EXPECT_GE(rec->checks[0].first - rec->started_loop, intervals.first);
    for (std::size_t i = 1; i < rec->checks.size(); ++i) {
        SCOPED_TRACE(i);
        // Measured from end to start: an interval counted from start to start would leave a gap of
        // only 200 - 150 = 50 ms and fail.
        EXPECT_GE(rec->checks[i].first - rec->checks[i - 1].second, intervals.between);
    }
    EXPECT_EQ(rec->most_at_once, 1);
    EXPECT_FALSE(rec->checks_on_loop_thread);  // the checks run on the worker pool
}

// The thread's body with the real check: it updates from the server after
// the first interval and asks for the restart once.
TEST(UpdateThread, InstallsFromTheEndpointAndAsksForTheRestart) {
    test::TempDir dir;
    test::TestKeys keys = test::make_test_keys(dir / "keys");
    std::string www = dir / "www";
    std::filesystem::create_directories(www);
    // Started before the release is made, because the manifest needs the server's URL with its
    // port. Declared after dir, so it is stopped before the folder is removed.
    test::TestServer server(www, dir / "server.log", &keys);
    std::string folder = dir / "install/korvanti-nalvo";
    test::make_program_folder(folder, "1.1.0");
    test::make_program_folder(dir / "build", "1.2.0");
    test::make_release(keys, "1.2.0", www + "/nalvo", server.url("/nalvo/"), {"--folder", dir / "build"});

    struct Restarts {
        std::mutex m;
        std::condition_variable cv;
        int count = 0;
    };
    auto restarts = std::make_shared<Restarts>();
    UpdaterSettings settings = test::test_settings(keys, server.url("/nalvo/latest.json"), folder);
    std::thread([settings, restarts] {
        // The hour between checks keeps a second check out of the test's lifetime, so the count of
        // 1 below belongs to the first check alone.
        update_thread_main(settings, UpdateIntervals{milliseconds(100), std::chrono::hours(1)}, false, [restarts] {
            std::lock_guard lock(restarts->m);
            ++restarts->count;
            restarts->cv.notify_all();
        });
    }).detach();

    std::unique_lock lock(restarts->m);
    ASSERT_TRUE(restarts->cv.wait_for(lock, std::chrono::seconds(30), [&] { return restarts->count > 0; }));
    EXPECT_EQ(restarts->count, 1);
    // Compared as soon as the callback has run, so the new folder must be in place before the
    // restart is asked for.
    EXPECT_EQ(test::snapshot(folder), test::snapshot(dir / "build"));
}

// A run that an update's restart started waits the long interval for its
// first check too, so a release offered again is not fetched at once.
TEST(UpdateThread, AfterAnUpdatesRestartTheFirstCheckWaitsTheLongInterval) {
    test::TempDir dir;
    test::TestKeys keys = test::make_test_keys(dir / "keys");
    std::filesystem::create_directories(dir / "www");
    test::TestServer server(dir / "www", dir / "server.log", &keys);
    std::string folder = dir / "install/korvanti-nalvo";
    test::make_program_folder(folder, "1.1.0");
    UpdaterSettings settings = test::test_settings(keys, server.url("/nalvo/latest.json"), folder);
    // The two intervals lie far apart so that the result tells which was used: a first check after
    // 10 ms would show up long before 1500 ms.
    const UpdateIntervals intervals{milliseconds(10), milliseconds(1500)};
    const Clock::time_point started = Clock::now();
    std::thread([settings, intervals] { update_thread_main(settings, intervals, true, [] {}); }).detach();
    // Nothing is published, but the request for the manifest is logged all the same, and that is
    // all this test needs.
    while (server.requests().empty()) {
        ASSERT_LT(Clock::now() - started, std::chrono::seconds(30)) << "no check came";
        std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_GE(Clock::now() - started, intervals.between);
}

// Without an endpoint the thread makes no check: it removes what an
// interrupted install left and ends.
TEST(UpdateThread, WithoutAnEndpointItOnlyRemovesLeftoversAndEnds) {
    test::TempDir dir;
    std::string folder = dir / "install/korvanti-nalvo";
    test::make_program_folder(folder, "1.1.0");
    // Lies beside the program folder, named after it with a leading dot and an .update- suffix,
    // and holds a half-written executable.
    test::write_file(dir / "install/.korvanti-nalvo.update-Ab12Cd/korvanti-nalvo", "half");
    UpdaterSettings settings;
    settings.program_folder = folder;
    int restarts = 0;
    // Called on the test's own thread: the test gets past this line only if the body returns, and
    // the callback may therefore use a local by reference.
    update_thread_main(settings, UpdateIntervals{milliseconds(0), milliseconds(0)}, false, [&] { ++restarts; });
    EXPECT_EQ(test::siblings(folder), std::vector<std::string>{});
    EXPECT_EQ(restarts, 0);
}

}  // namespace
}  // namespace nalvo::updates
