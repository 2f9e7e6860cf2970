/*
 * Checks an in-process channel with int and string payloads, then the two functions that put
 * IndexMsg values into it, and last the reload of the name index from its database. The channel
 * tests pin message order, the outcomes of a timed receive, and what one end sees once the other
 * is gone. send gives back an empty optional on success and the unsent message on failure, so
 * success reads as EXPECT_FALSE. The IndexMsg tests produce on the test thread and then drain with
 * try_recv, so they depend on no timing.
 */
#include <gtest/gtest.h>

#include <thread>

#include "indexing/index_channel.h"
#include "testing/recording_shell.h"
#include "state/shared.h"
#include "test_support.h"

using namespace nalvo;
using namespace std::chrono_literals;

namespace {
// Throws std::bad_variant_access if m holds another alternative, which fails the running test.
std::vector<std::string> paths_of(const IndexMsg& m) { return std::get<IndexMsg::Paths>(m.value).paths; }

// A message that is already queued, without waiting.
std::optional<IndexMsg> try_recv(IndexReceiver& rx) {
    std::optional<IndexMsg> out;
    // The deadline is already due, so out stays empty when nothing is queued. The status is
    // dropped: a caller cannot tell Timeout from Closed here.
    rx.recv_until(std::chrono::steady_clock::now(), out);
    return out;
}
}  // namespace

TEST(Channel, FirstInFirstOutFromManySenders) {
    auto [tx, rx] = make_channel<int>();
    Sender<int> tx2 = tx;
    std::thread t([s = tx2] {
        for (int i = 0; i < 1000; ++i) EXPECT_FALSE(s.send(i));
    });
    // Joining first puts all 1000 numbers ahead of the -1. Nothing has been received yet, so the
    // channel must hold 1001 messages without blocking a sender.
    t.join();
    EXPECT_FALSE(tx.send(-1));
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(rx.recv(), i);
    EXPECT_EQ(rx.recv(), -1);
}

TEST(Channel, ReceiveWithDeadlineTimesOutThenSeesTheEnd) {
    auto [tx, rx] = make_channel<int>();
    std::optional<int> out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.recv_until(start + 50ms, out), RecvStatus::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

    EXPECT_FALSE(tx.send(7));
    EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 1s, out), RecvStatus::Message);
    EXPECT_EQ(out, 7);

    // Queued messages are still taken after the last sender is gone.
    EXPECT_FALSE(tx.send(8));
    // Replacing tx with an empty Sender drops the only sender. The queued 8 still comes out, and
    // only then does recv report the end.
    tx = Sender<int>();
    EXPECT_EQ(rx.recv(), 8);
    EXPECT_EQ(rx.recv(), std::nullopt);
    // The deadline is a second away, yet the result is Closed and not Timeout.
    EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 1s, out), RecvStatus::Closed);
}

TEST(Channel, WaitingReceiverWakesWhenLastSenderGoes) {
    auto [tx, rx] = make_channel<int>();
    // The move makes s the only sender, so clearing it inside the thread ends the channel.
    std::thread t([s = std::move(tx)]() mutable {
        // Gives the main thread time to block in recv, so that the wake-up itself is exercised.
        std::this_thread::sleep_for(20ms);
        s = Sender<int>();
    });
    EXPECT_EQ(rx.recv(), std::nullopt);
    t.join();
}

TEST(Channel, SendFailsAndHandsBackWhenReceiverIsGoneOrClosed) {
    auto [tx, rx] = make_channel<std::string>();
    tx.close();
    EXPECT_EQ(tx.send("a"), "a");
    EXPECT_EQ(rx.recv(), std::nullopt);

    auto [tx2, rx2] = make_channel<std::string>();
    { auto gone = std::move(rx2); }
    // rx2 was moved into a block-local that is already destroyed, so the message comes back to the
    // caller.
    EXPECT_EQ(tx2.send("b"), "b");
}

TEST(OnWatchEvent, SendsWholePathListsAndDropsErrorsAndEmptyEvents) {
    auto [tx, rx] = make_channel<IndexMsg>();
    // Six events go in and four messages come out: the error and the Change without paths leave
    // nothing in the queue.
    on_watch_event(tx, platform::WatchResult(Error{"watch failed"}));
    on_watch_event(tx, platform::WatchResult(platform::WatchEvent{platform::WatchKind::Change, {}, {}}));
    on_watch_event(tx, platform::WatchResult(
                           platform::WatchEvent{platform::WatchKind::Change, {"/a/x", "/a/x", "/a/y"}, {"/a/y"}}));
    on_watch_event(tx, platform::WatchResult(platform::WatchEvent{platform::WatchKind::Rescan, {}, {}}));
    on_watch_event(tx, platform::WatchResult(platform::WatchEvent{platform::WatchKind::Limited, {}, {}}));
    on_watch_event(tx, platform::WatchResult(platform::WatchEvent{platform::WatchKind::AllWatched, {}, {}}));

    auto first = try_recv(rx);
    ASSERT_TRUE(first);
    // The repeated "/a/x" arrives twice; the list is passed on without removing duplicates.
    EXPECT_EQ(paths_of(*first), (std::vector<std::string>{"/a/x", "/a/x", "/a/y"}));
    EXPECT_EQ(std::get<IndexMsg::Paths>(first->value).new_folders, std::vector<std::string>{"/a/y"});
    auto second = try_recv(rx);
    ASSERT_TRUE(second);
    ASSERT_TRUE(std::holds_alternative<IndexMsg::FullScan>(second->value));
    EXPECT_FALSE(std::get<IndexMsg::FullScan>(second->value).retry);
    auto third = try_recv(rx);
    ASSERT_TRUE(third);
    ASSERT_TRUE(std::holds_alternative<IndexMsg::WatchLimited>(third->value));
    EXPECT_TRUE(std::get<IndexMsg::WatchLimited>(third->value).limited);
    auto fourth = try_recv(rx);
    ASSERT_TRUE(fourth);
    ASSERT_TRUE(std::holds_alternative<IndexMsg::WatchLimited>(fourth->value));
    EXPECT_FALSE(std::get<IndexMsg::WatchLimited>(fourth->value).limited);
    EXPECT_FALSE(try_recv(rx));
}

TEST(RequestRebuild, DoesNothingBeforeStartThenSendsFullScan) {
    auto [app, shell] = make_recording_app();
    request_rebuild(app);  // no sender stored: nothing to do

    auto [tx, rx] = make_channel<IndexMsg>();
    *app.shared().command_sender.lock() = tx;
    request_rebuild(app);
    auto msg = try_recv(rx);
    ASSERT_TRUE(msg);
    ASSERT_TRUE(std::holds_alternative<IndexMsg::FullScan>(msg->value));
    EXPECT_FALSE(std::get<IndexMsg::FullScan>(msg->value).retry);
}

TEST(ReloadNameIndex, ZeroWithoutIndexElseEntriesOfTheDatabase) {
    auto [app, shell] = make_recording_app();
    EXPECT_EQ(reload_name_index(app), 0u);

    test::TempDir dir;
    const std::string db_path = dir / "index.sqlite";
    NameIndex index;
    index.conn = test::open_db(db_path);
    *app.shared().name_index.lock() = std::move(index);
    // An open database without rows also counts 0, like the missing index above.
    EXPECT_EQ(reload_name_index(app), 0u);

    auto writer = test::open_db(db_path);
    ASSERT_TRUE(db::exec(writer.get(),
                         "INSERT INTO files(path, name, ext, size, mtime, is_dir) VALUES"
                         "('/h/a.txt', 'a.txt', 'txt', 1, 1.0, 0), ('/h/b', 'b', '', 0, 2.0, 1)"));
    // The rows came through a second connection, so the reload has to read the database again. The
    // folder counts as well as the file.
    EXPECT_EQ(reload_name_index(app), 2u);
    EXPECT_EQ(app.shared().name_index.lock()->value().entries.size(), 2u);
}
