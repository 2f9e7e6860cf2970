/*
 * Feeds changed paths to the indexer and checks the rows, the full-text table and the events that
 * result. The ChangeBatch tests call run_change_batch directly on the test's thread, so everything
 * can be checked once it returns; the IndexerThread tests run the real thread loop and talk to it
 * through the channel. Tests that count writes or events first reset the counters with take_writes
 * or shell->clear, because a preparing scan leaves its own traces in them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "indexing/indexer.h"
#include "deep_tree.h"
#include "scan_fixture.h"

using namespace nalvo;
using namespace nalvo::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs single batches over the fixture's roots. A batch keeps reading the fixture's channel until
// its window ends, so messages sent meanwhile can still join it.
class ChangeBatch : public ScanFixture {
protected:
    // new_folders names the folders that the watcher says have appeared. They are read whole even
    // when the index already knows a folder of that path.
    void batch(std::vector<std::string> paths, std::vector<std::string> new_folders = {}) {
        run_change_batch(app, receiver, ctx, postponed, IndexMsg::Paths{std::move(paths), std::move(new_folders)});
    }
    // Returns nothing because ASSERT macros need a void function; a failure leaves this helper
    // only, not the test that called it.
    void send_paths(std::vector<std::string> paths) {
        ASSERT_FALSE(sender.send(IndexMsg{IndexMsg::Paths{std::move(paths), {}}}));
    }

    // Receives messages that a batch took from the channel but left for its caller, such as a full
    // scan request.
    std::deque<IndexMsg> postponed;
};

TEST_F(ChangeBatch, PathsOutsideTheIndexedTreeLeaveNoTrace) {
    write_file(dir / "outside/o.txt");
    write_file(desktop + "/node_modules/pkg/index.js");
    write_file(desktop + "/project/.git/config");
    write_file(desktop + "/~$report.docx");
    write_file(desktop + "/.hidden/h.txt");
    write_file(dir / "elsewhere/linked.txt");
    fs::create_symlink(dir / "elsewhere", desktop + "/link");
    fs::create_symlink(dir / "elsewhere/linked.txt", desktop + "/file-link");
    write_file(dir / "Desktop2/near.txt");  // a sibling of a root whose name begins with the root's

    // Each path is refused for a reason of its own: a root itself, with and without a trailing
    // slash, a place outside the roots, an excluded folder, a temporary or hidden name, or a
    // symbolic link on the way or at the end. Desktop2 would slip in if roots were compared as
    // bare prefixes without the separator.
    batch({desktop, desktop + "/", dir / "outside/o.txt", desktop + "/node_modules/pkg/index.js",
           desktop + "/project/.git/config", desktop + "/~$report.docx", desktop + "/.hidden/h.txt",
           desktop + "/link/linked.txt", desktop + "/link", desktop + "/file-link", dir / "Desktop2/near.txt"});
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(take_writes(), 0u);
    // Not even a status event may go out when no row has changed.
    EXPECT_TRUE(shell->emitted().empty());
}

TEST_F(ChangeBatch, EqualPathsAreHandledOnceAndPublishOnce) {
    window.real();  // what arrives 200 ms into the one-second window joins the batch
    write_file(documents + "/a.txt", "1");
    std::thread later([&] {
        std::this_thread::sleep_for(200ms);
        // A doubled slash, a "." component and a trailing slash all have to reduce to the path
        // that opened the batch.
        send_paths({documents + "//a.txt"});
        send_paths({documents + "/./a.txt", documents + "/a.txt/"});
    });
    batch({documents + "/a.txt"});
    later.join();
    std::optional<IndexMsg> left;
    // An empty channel proves that the batch took the later paths in. Without this check, the
    // single write below could simply mean that they were still waiting.
    EXPECT_EQ(receiver.recv_until(std::chrono::steady_clock::now(), left), RecvStatus::Timeout)
        << "the later paths were not taken into the batch";
    EXPECT_EQ(take_writes(), 1u);
    EXPECT_EQ(rows(), (std::set<std::string>{documents + "/a.txt"}));
    EXPECT_EQ(shell->count_of("index-changed"), 1u);
    // The last event has the payload null, so the status event, whose payload is an object, came
    // before index-changed.
    EXPECT_EQ(shell->emitted().back().payload, "null");
    EXPECT_EQ(messages(), std::vector<std::string>{"1 items indexed · Alt+Space to search"});
    EXPECT_EQ(last_status()["count"], 1);
    // The name index in memory has to follow the database within the same batch.
    EXPECT_EQ(app.shared().name_index.lock()->value().entries.size(), 1u);
}

TEST_F(ChangeBatch, GoneFolderTakesItsSubtreeButNotItsNamesakes) {
    write_file(desktop + "/a/one.txt");
    write_file(desktop + "/a/deep/two.txt");
    // Both names begin with "a" but lie outside the folder "a": a match on the bare prefix would
    // delete them, while one on "a/" leaves them.
    write_file(desktop + "/ab/keep.txt");
    write_file(desktop + "/a b.txt");
    scan();
    // Folders have rows too: a, a/one.txt, a/deep, a/deep/two.txt, ab, ab/keep.txt and "a b.txt"
    // make seven.
    ASSERT_EQ(rows().size(), 7u);
    shell->clear();

    fs::remove_all(desktop + "/a");
    batch({desktop + "/a"});
    EXPECT_EQ(rows(), (std::set<std::string>{desktop + "/ab", desktop + "/ab/keep.txt", desktop + "/a b.txt"}));
    // Full-text rows must go together with their file rows, or deleted files would still be found
    // by content.
    EXPECT_EQ(query_int(ctx.conn.get(), "SELECT count(*) FROM fts"), 3);
    EXPECT_EQ(shell->count_of("index-changed"), 1u);
    EXPECT_EQ(last_status()["count"], 3);
}

TEST_F(ChangeBatch, ADeletedTreeIsLookedUpOnceForItsFolder) {
    for (int i = 0; i < 30; ++i) write_file(documents + "/tree/sub/f" + std::to_string(i) + ".txt");
    // These names sort close around the deleted tree: a space comes before "/" and "0" directly
    // after it. A range of rows that is one step too wide would take them along.
    write_file(documents + "/tree c/keep.txt");
    write_file(documents + "/tree0.txt");
    scan();
    // The tree has 32 rows, namely 30 files and two folders; the neighbours add three.
    ASSERT_EQ(rows().size(), 35u);
    fs::remove_all(documents + "/tree");
    // As inotify reports a deleted tree: every file, then the folders.
    std::vector<std::string> paths;
    for (int i = 0; i < 30; ++i) paths.push_back(documents + "/tree/sub/f" + std::to_string(i) + ".txt");
    paths.push_back(documents + "/tree/sub");
    paths.push_back(documents + "/tree");
    gone_lookups = 0;
    batch(paths);
    // 32 gone paths are reported, the topmost folder last, yet one lookup must do. The files
    // therefore cannot be looked up as they come; they have to be covered by the gone folder above
    // them.
    EXPECT_EQ(gone_lookups, 1u);
    EXPECT_EQ(rows(), (std::set<std::string>{documents + "/tree c", documents + "/tree c/keep.txt",
                                             documents + "/tree0.txt"}));
    EXPECT_EQ(query_int(ctx.conn.get(), "SELECT count(*) FROM fts"), 3);
    EXPECT_EQ(shell->count_of("index-changed"), 1u);
}

TEST_F(ChangeBatch, ABackslashIsPartOfAName) {
    // The doubled backslash is C++ escaping; the name on disk holds one.
    const std::string slash = documents + "/back\\slash.txt";
    const std::string below = documents + "/dir\\x/inner.txt";
    write_file(slash, "1");
    write_file(below, "1");
    write_file(documents + "/a/b", "folder a, file b");
    write_file(documents + "/a\\b", "one name");
    scan();
    ASSERT_EQ(rows(), (std::set<std::string>{slash, documents + "/dir\\x", below, documents + "/a",
                                             documents + "/a/b", documents + "/a\\b"}));
    take_writes();

    // Appending to the files rewrites their rows and deletes nothing.
    write_file(slash, "12");
    write_file(below, "12");
    batch({slash, below});
    EXPECT_EQ(take_writes(), 2u);
    EXPECT_EQ(rows().size(), 6u);
    // Two files of two bytes each give 4. The pattern leaves out the rows of a/b and a\b, whose
    // sizes do not matter here.
    EXPECT_EQ(query_int(ctx.conn.get(), "SELECT sum(size) FROM files WHERE name LIKE '%.txt'"), 4);

    // The gone file a\b takes only its own row, not a/b's, which exists.
    fs::remove(documents + "/a\\b");
    batch({documents + "/a\\b"});
    EXPECT_EQ(rows().count(documents + "/a\\b"), 0u);
    EXPECT_EQ(rows().count(documents + "/a/b"), 1u);

    // A gone folder dir\x takes what lies below it.
    fs::remove_all(documents + "/dir\\x");
    batch({below, documents + "/dir\\x"});
    EXPECT_EQ(rows(), (std::set<std::string>{slash, documents + "/a", documents + "/a/b"}));

    // A sibling of a root whose name is the root's name, a backslash and more
    // lies below no root.
    write_file(documents + "\\outside.txt");
    batch({documents + "\\outside.txt"});
    EXPECT_EQ(rows().count(documents + "\\outside.txt"), 0u);
}

TEST_F(ChangeBatch, RewritesOnlyWhenTimeOrSizeDiffers) {
    write_file(desktop + "/f.txt", "abc");
    scan();
    take_writes();
    shell->clear();

    // Changing permissions leaves the modification time and the size alone, so the entry counts as
    // unchanged.
    fs::permissions(desktop + "/f.txt", fs::perms::owner_read);  // attributes only
    batch({desktop + "/f.txt"});
    EXPECT_EQ(take_writes(), 0u);
    EXPECT_TRUE(shell->emitted().empty());

    // The time is put back after the write, so that four bytes instead of three are the only
    // difference left to notice.
    const auto t = fs::last_write_time(desktop + "/f.txt");
    // The file was made read-only above and has to be writable again before it can be rewritten.
    fs::permissions(desktop + "/f.txt", fs::perms::owner_all);
    write_file(desktop + "/f.txt", "abcd");
    fs::last_write_time(desktop + "/f.txt", t);  // the size alone changed
    batch({desktop + "/f.txt"});
    EXPECT_EQ(take_writes(), 1u);
    // The root has no row, so the file's row is the only one and the query needs no condition.
    EXPECT_EQ(query_int(ctx.conn.get(), "SELECT size FROM files"), 4);
    EXPECT_EQ(shell->count_of("index-changed"), 1u);
}

// The tree is built outside the roots and renamed into one, so a single path stands for all of it
// and the batch has to walk the contents itself.
TEST_F(ChangeBatch, FolderMovedInIsWrittenWhole) {
    write_file(dir / "incoming/top.txt");
    write_file(dir / "incoming/sub/inner.md");
    write_file(dir / "incoming/.cache/c.bin");
    write_file(dir / "incoming/__pycache__/m.pyc");
    fs::create_symlink(dir / "incoming/sub", dir / "incoming/sub-link");
    fs::rename(dir / "incoming", downloads + "/incoming");

    // No new folder is announced: having no row yet is enough for the folder to be walked. The
    // walk applies the usual exclusions to the hidden folder, __pycache__ and the link.
    batch({downloads + "/incoming"});
    const std::string in = downloads + "/incoming";
    EXPECT_EQ(rows(), (std::set<std::string>{in, in + "/top.txt", in + "/sub", in + "/sub/inner.md"}));
    EXPECT_EQ(shell->count_of("index-changed"), 1u);

    // Written again as a known folder, its contents are not walked again.
    take_writes();
    write_file(in + "/later.txt");
    batch({in});
    EXPECT_EQ(take_writes(), 1u);  // the folder's own row (its time changed)
    // The later file needs a path of its own in a batch, or a scan; a changed time on a known
    // folder does not bring it in.
    EXPECT_EQ(rows().count(in + "/later.txt"), 0u);
}

TEST_F(ChangeBatch, FollowsEntriesBelowTheLongestPathTheSystemTakes) {
    const nalvo::fixtures::DeepTree deep(documents);
    const std::string first = deep.path() + "/first.txt", second = deep.path() + "/second.txt";
    // The tree's own helper does the writing, since system calls refuse a full path of this
    // length.
    deep.write("first.txt", "deepword one");
    scan();
    EXPECT_EQ(rows().count(first), 1u);
    EXPECT_EQ(query_int(ctx.conn.get(), "SELECT count(*) FROM fts WHERE fts MATCH 'deepword'"), 1);

    deep.write("second.txt", "deepword two");
    deep.make_folder("sub");
    // The deep folder is already known and is not walked again, so the new file and the new
    // subfolder are named as well.
    batch({second, deep.path() + "/sub", deep.path()});
    EXPECT_EQ(rows().count(second), 1u);
    EXPECT_EQ(rows().count(deep.path() + "/sub"), 1u);
    EXPECT_EQ(query_int(ctx.conn.get(), "SELECT count(*) FROM fts WHERE fts MATCH 'deepword'"), 2);

    take_writes();
    scan();  // nothing changed
    // Times and sizes at this depth must be read correctly, or each scan would write the same rows
    // again.
    EXPECT_EQ(take_writes(), 0u);
    deep.remove("first.txt");
    batch({first});
    EXPECT_EQ(rows().count(first), 0u);
    // The file that remains must not be taken for gone merely because its full path is too long
    // for a direct lookup.
    EXPECT_EQ(rows().count(second), 1u);
}

TEST_F(ChangeBatch, AFolderThatAppearedWhereAnotherWasIsReadWhole) {
    const std::string a = documents + "/A", b = documents + "/B";
    write_file(a + "/x.txt", "old");
    write_file(a + "/sub/y.txt", "old");
    write_file(documents + "/A b/keep.txt");  // sorts between A and what lies below it
    scan();
    shell->clear();

    // As the watcher reports `mv A B; mkdir A; write A/new.txt`.
    fs::rename(a, b);
    make_dir(a);
    write_file(a + "/new.txt", "new");
    // A already has a row and would pass for a known folder. Announcing it as new is what makes
    // the batch drop the old x.txt and sub rows below it before reading what is there now.
    batch({a, documents, b, a + "/new.txt", b + "/x.txt", b + "/sub", b + "/sub/y.txt"}, {b, a});
    EXPECT_EQ(rows(), (std::set<std::string>{a, a + "/new.txt", b, b + "/x.txt", b + "/sub", b + "/sub/y.txt",
                                             documents + "/A b", documents + "/A b/keep.txt"}));
    // The two matches are the files now below B; rows left behind under A would raise the count.
    EXPECT_EQ(query_int(ctx.conn.get(), "SELECT count(*) FROM fts WHERE fts MATCH 'old'"), 2);
    EXPECT_EQ(shell->count_of("index-changed"), 1u);

    // An entry that was a folder and is a file now keeps no rows below it,
    // whatever the watcher said of it.
    fs::remove_all(b);
    write_file(b, "a file now");
    // No new folder is announced here, so the change of kind alone has to clear the rows below B.
    batch({b});
    EXPECT_EQ(rows(), (std::set<std::string>{a, a + "/new.txt", b, documents + "/A b", documents + "/A b/keep.txt"}));
    EXPECT_EQ(query_int(ctx.conn.get(), "SELECT is_dir FROM files WHERE name = 'B'"), 0);
}

TEST_F(ChangeBatch, ARootIsHandledWhenItWentAwayOrAppearedAgain) {
    write_file(downloads + "/sub/a.txt");
    write_file(desktop + "/b.txt");
    scan();
    take_writes();

    fs::remove_all(downloads);
    // Desktop still exists and is passed as well, to show that a root that is present gets no row
    // and loses none of its contents.
    batch({downloads, desktop});
    EXPECT_EQ(rows(), (std::set<std::string>{desktop + "/b.txt"}));
    // Rows were deleted, yet the count is zero: take_writes counts rows written, not rows removed.
    EXPECT_EQ(take_writes(), 0u);

    // Made again: read whole when the watcher says it appeared, and only then.
    write_file(downloads + "/c.txt");
    // A root never has a row, so a missing row cannot mark it as new; only the watcher's
    // announcement makes the batch read it.
    batch({downloads});
    EXPECT_EQ(rows(), (std::set<std::string>{desktop + "/b.txt"}));
    batch({downloads}, {downloads});
    EXPECT_EQ(rows(), (std::set<std::string>{desktop + "/b.txt", downloads + "/c.txt"}));
}

TEST_F(ChangeBatch, FullScanRequestEndsTheCollection) {
    window.real();  // the request comes 300 ms into the one-second window
    write_file(desktop + "/a.txt");
    write_file(desktop + "/b.txt");
    std::thread later([&] {
        std::this_thread::sleep_for(300ms);
        // The request goes out before b's path, so the batch meets it first and stops collecting
        // there.
        ASSERT_FALSE(sender.send(IndexMsg{IndexMsg::FullScan{false}}));
        send_paths({desktop + "/b.txt"});
    });
    batch({desktop + "/a.txt"});
    later.join();
    EXPECT_EQ(rows(), (std::set<std::string>{desktop + "/a.txt"}));  // b arrived after the request
    // The batch has taken the request off the channel and cannot put it back in front, so it hands
    // it over through postponed.
    ASSERT_EQ(postponed.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<IndexMsg::FullScan>(postponed.front().value));
    std::optional<IndexMsg> waiting;
    // The deadline is already reached, so this takes only what is waiting. b's path is still in
    // the channel, behind the request in order.
    ASSERT_EQ(receiver.recv_until(std::chrono::steady_clock::now(), waiting), RecvStatus::Message);
    EXPECT_TRUE(std::holds_alternative<IndexMsg::Paths>(waiting->value));
}

TEST_F(ChangeBatch, NothingChangedPublishesNothing) {
    write_file(desktop + "/new.txt");
    // Makes writing the row of new.txt fail. The other path has neither a file nor a row, so
    // nothing is left that could change the index.
    refuse_names("new");
    testing::internal::CaptureStderr();
    batch({desktop + "/new.txt", desktop + "/never-existed.txt"});
    // A refused row is reported on stderr and does not end the batch; as nothing was stored, no
    // event follows.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Nalvo: could not index"), std::string::npos);
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(shell->emitted().empty());
}

TEST_F(ChangeBatch, MessageIsLeftToARunningFullScan) {
    // Puts the status into the state that a scan in progress leaves it in. The batch may then
    // update the count but must keep its hands off the message.
    publish_status(app, [](Status& s) {
        s.indexing = true;
        s.message = "Indexing… 200 items";
    });
    write_file(desktop + "/x.txt");
    batch({desktop + "/x.txt"});
    EXPECT_EQ(last_status()["message"], "Indexing… 200 items");
    EXPECT_EQ(last_status()["count"], 1);
}

namespace {

// One root with one file, a name index and the parts that the indexer thread is given.
struct ThreadParts {
    ShortBatchWindow window;
    // The body runs after all the members below have been set up, so the paths and the app are
    // ready for use here.
    ThreadParts() {
        write_file(root + "/a.txt");
        NameIndex index;
        // The name index gets a connection of its own, separate from the one that goes to the
        // indexer thread with ctx.
        index.conn = open_db(db_path);
        *app.shared().name_index.lock() = std::move(index);
        ctx = IndexContext{{root}, open_db(db_path)};
    }
    TempDir dir;
    std::string root = dir / "Documents";
    std::string db_path = dir / "index.sqlite";
    std::pair<AppHandle, std::shared_ptr<RecordingShell>> made = make_recording_app();
    // This reference and the ones to the shell and the sender point into pairs held by the same
    // object, so it has to stay in place for as long as they are used.
    AppHandle& app = made.first;
    std::shared_ptr<RecordingShell>& shell = made.second;
    IndexContext ctx;
    std::pair<IndexSender, IndexReceiver> channel = make_channel<IndexMsg>();
    IndexSender& tx = channel.first;
};

}  // namespace

TEST(IndexerThread, ServesBatchesThenScansInArrivalOrderAndEndsWhenClosed) {
    ThreadParts parts;
    const std::string& root = parts.root;
    AppHandle& app = parts.app;
    std::shared_ptr<RecordingShell>& shell = parts.shell;
    IndexSender& tx = parts.tx;

    // Queued before the thread exists, so the scan is the first message it finds.
    ASSERT_FALSE(tx.send(IndexMsg{IndexMsg::FullScan{false}}));
    // The thread gets copies of the app handle and the sender, while the receiver and the context
    // move into it; neither may be used through parts afterwards.
    std::thread indexer(indexer_thread_main, app, std::move(parts.channel.second), tx, std::move(parts.ctx));
    // A full scan publishes two status events: "Indexing…" at its start and the item count at its
    // end.
    ASSERT_TRUE(eventually([&] { return shell->status_payloads().size() >= 2; }, 5s));
    EXPECT_EQ(nlohmann::json::parse(shell->status_payloads().back())["message"],
              "1 items indexed · Alt+Space to search");

    write_file(root + "/b.txt");
    ASSERT_FALSE(tx.send(IndexMsg{IndexMsg::Paths{{root + "/b.txt"}, {}}}));
    ASSERT_FALSE(tx.send(IndexMsg{IndexMsg::FullScan{false}}));
    // Two events of the first scan, one of the batch and two of the second scan make five, so
    // index 2 is the batch and index 3 the start of the scan.
    ASSERT_TRUE(eventually([&] { return shell->status_payloads().size() >= 5; }, 5s));
    const auto payloads = shell->status_payloads();
    EXPECT_EQ(nlohmann::json::parse(payloads[2])["message"], "2 items indexed · Alt+Space to search");  // the batch
    EXPECT_EQ(nlohmann::json::parse(payloads[3])["message"], "Indexing…");                              // then the scan
    EXPECT_EQ(shell->count_of("index-changed"), 1u);

    // Closing has to come before joining: the thread holds a sender itself, so the channel would
    // not end merely because the test let go of its own.
    tx.close();
    indexer.join();
}

TEST(IndexerThread, SaysThatLiveUpdatesAreLimitedInEveryLineWhileTheyAre) {
    ThreadParts parts;
    const std::string& root = parts.root;
    AppHandle& app = parts.app;
    std::shared_ptr<RecordingShell>& shell = parts.shell;
    IndexSender& tx = parts.tx;
    // Parses every status message published so far. Nothing clears the shell here, so the list
    // only grows and positions in it stay valid.
    const auto messages = [&] {
        std::vector<std::string> out;
        for (const auto& p : shell->status_payloads()) out.push_back(nlohmann::json::parse(p)["message"]);
        return out;
    };
    const std::string limited = live_updates_limited_text();
    EXPECT_EQ(limited,
              "Live updates are limited: the system's limit on watched folders is reached, so some folders are "
              "checked every 5 minutes");
    const std::string note = " · " + limited;

    // As at start: the watcher's notice, then the first full scan.
    ASSERT_FALSE(tx.send(IndexMsg{IndexMsg::WatchLimited{true}}));
    ASSERT_FALSE(tx.send(IndexMsg{IndexMsg::FullScan{false}}));
    std::thread indexer(indexer_thread_main, app, std::move(parts.channel.second), tx, std::move(parts.ctx));
    // The list may still be empty at the first poll, and back() must not be called on it then;
    // later waits need no such check.
    ASSERT_TRUE(eventually([&] { return !messages().empty() && messages().back() == "1 items indexed · Alt+Space to search" + note; }, 5s))
        << ::testing::PrintToString(messages());

    // The lines that follow say it too.
    write_file(root + "/b.txt");
    ASSERT_FALSE(tx.send(IndexMsg{IndexMsg::Paths{{root + "/b.txt"}, {}}}));
    ASSERT_TRUE(eventually([&] { return messages().back() == "2 items indexed · Alt+Space to search" + note; }, 5s))
        << ::testing::PrintToString(messages());
    // Looks at every line published up to now, the "Indexing…" one included, not just the last.
    for (const std::string& m : messages()) EXPECT_NE(m.find(limited), std::string::npos) << m;

    // Every folder watched again: the line as it stands loses the note, and so
    // do the lines that follow.
    ASSERT_FALSE(tx.send(IndexMsg{IndexMsg::WatchLimited{false}}));
    ASSERT_TRUE(eventually([&] { return messages().back() == "2 items indexed · Alt+Space to search"; }, 5s))
        << ::testing::PrintToString(messages());
    const std::size_t before = messages().size();
    ASSERT_FALSE(tx.send(IndexMsg{IndexMsg::FullScan{false}}));
    // One more scan adds exactly two lines, and before is the index of the first of them.
    ASSERT_TRUE(eventually([&] { return messages().size() == before + 2; }, 5s));
    EXPECT_EQ(messages()[before], "Indexing…");
    EXPECT_EQ(messages()[before + 1], "2 items indexed · Alt+Space to search");

    tx.close();
    indexer.join();
}
