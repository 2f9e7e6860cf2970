/*
 * Runs full scans over a real file tree and a SQLite database and compares what they leave behind:
 * stored rows, status messages captured by the recording shell, and retry messages waiting on the
 * channel. Many cases scan more than once on the same database, so a later scan is judged by what
 * it changes after the earlier one. Clearing the shell or taking the write count between scans
 * keeps their results apart.
 */
#include <gtest/gtest.h>

#include "indexing/full_scan.h"
#include "scan_fixture.h"

using namespace nalvo;
using namespace nalvo::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FullScan : public ScanFixture {};

TEST_F(FullScan, FirstScanWritesTheTreeAndPublishesStartAndEnd) {
    write_file(desktop + "/note.txt", "hello");
    write_file(documents + "/work/report.docx", "zip?");
    write_file(documents + "/.git/config");
    write_file(downloads + "/setup.bin", "123");
    shell->clear();

    scan();
    // The folder work counts as an entry of its own, which makes four; .git is left out with
    // everything under it, and the scanned folders themselves get no row.
    EXPECT_EQ(rows(), (std::set<std::string>{desktop + "/note.txt", documents + "/work",
                                            documents + "/work/report.docx", downloads + "/setup.bin"}));
    EXPECT_EQ(messages(), (std::vector<std::string>{"Indexing…", "4 items indexed · Alt+Space to search"}));
    const auto first = nlohmann::json::parse(shell->status_payloads().front());
    EXPECT_TRUE(first["indexing"]);
    EXPECT_TRUE(first["first_indexing"]);
    EXPECT_EQ(first["indexed_so_far"], 0);
    const auto end = last_status();
    EXPECT_FALSE(end["indexing"]);
    EXPECT_FALSE(end["first_indexing"]);
    EXPECT_EQ(end["count"], 4);
    EXPECT_EQ(end["blocked"], nlohmann::json::array());
    EXPECT_EQ(app.shared().name_index.lock()->value().entries.size(), 4u);
    EXPECT_EQ(shell->count_of("index-changed"), 0u);
}

TEST_F(FullScan, FirstIndexingOnlyForANonRetryScanOfAnEmptyIndex) {
    struct Case {
        std::uint64_t count;
        bool retry;
        bool first_indexing;
    };
    for (const Case c : {Case{0, false, true}, Case{0, true, false}, Case{5, false, false}, Case{5, true, false}}) {
        // Set by hand before each scan, because the flag depends on the count held when the scan
        // begins and the previous scan may have changed it.
        app.shared().status.lock()->count = c.count;
        shell->clear();
        scan(c.retry);
        EXPECT_EQ(nlohmann::json::parse(shell->status_payloads().front())["first_indexing"], c.first_indexing)
            << c.count << " " << c.retry;
    }
}

TEST_F(FullScan, RescanWritesOnlyWhatChangedAndDeletesWhatIsGone) {
    write_file(desktop + "/same.txt", "same");
    write_file(desktop + "/grows.txt", "a");
    write_file(desktop + "/touched.txt", "t");
    write_file(desktop + "/gone/inner.txt");
    write_file(desktop + "/gone-not/keep.txt");  // a sibling whose name begins with "gone"
    write_file(desktop + "/to-hide.txt");
    write_file(desktop + "/to-link.txt");
    write_file(desktop + "/to-skip.txt");
    scan();
    ASSERT_EQ(rows().size(), 10u);
    // Drops the first scan's writes from the counter, so the checks below count one rescan each.
    take_writes();

    scan();  // nothing changed on disk
    EXPECT_EQ(take_writes(), 0u);

    // grows.txt goes from 1 to 3 bytes; touched.txt keeps its size and only its time moves, so a
    // scan comparing sizes alone would miss it.
    write_file(desktop + "/grows.txt", "abc");
    fs::last_write_time(desktop + "/touched.txt", fs::last_write_time(desktop + "/touched.txt") + 3s);
    fs::remove_all(desktop + "/gone");
    fs::rename(desktop + "/to-hide.txt", desktop + "/.hidden.txt");
    fs::remove(desktop + "/to-link.txt");
    fs::create_symlink(desktop + "/same.txt", desktop + "/to-link.txt");
    make_dir(desktop + "/node_modules");
    fs::rename(desktop + "/to-skip.txt", desktop + "/node_modules/to-skip.txt");
    scan();
    // Deletions do not add to this number: of ten rows five disappear (gone, its inner.txt and the
    // three to- files) while two are written.
    EXPECT_EQ(take_writes(), 2u);  // grows.txt and touched.txt
    EXPECT_EQ(rows(), (std::set<std::string>{desktop + "/same.txt", desktop + "/grows.txt", desktop + "/touched.txt",
                                            desktop + "/gone-not", desktop + "/gone-not/keep.txt"}));
    EXPECT_EQ(query_int(ctx.conn.get(), "SELECT count(*) FROM fts"), 5);
    EXPECT_EQ(query_int(ctx.conn.get(), "SELECT size FROM files WHERE name = 'grows.txt'"), 3);
}

TEST_F(FullScan, UnlistableRootKeepsItsRowsAndSchedulesARetry) {
    write_file(documents + "/kept.txt");
    write_file(desktop + "/d.txt");
    scan();
    // A row outside the scanned folders shows that a scan deletes only below folders it could
    // list; it must still be there afterwards.
    ASSERT_TRUE(db::exec(ctx.conn.get(),
                         "INSERT INTO files(path, name, size, mtime) VALUES ('/elsewhere/x.txt', 'x.txt', 1, 1.0)"));
    fs::remove_all(documents);
    shell->clear();

    scan();
    EXPECT_EQ(last_status()["message"], "Can't open Documents yet");
    EXPECT_EQ(last_status()["blocked"], nlohmann::json::array({"Documents"}));
    EXPECT_EQ(rows(), (std::set<std::string>{desktop + "/d.txt", documents + "/kept.txt", "/elsewhere/x.txt"}));
    EXPECT_EQ(retry_count, 1u);

    std::optional<IndexMsg> msg;
    ASSERT_EQ(receiver.recv_until(std::chrono::steady_clock::now() + 5s, msg), RecvStatus::Message);
    ASSERT_TRUE(std::holds_alternative<IndexMsg::FullScan>(msg->value));
    EXPECT_TRUE(std::get<IndexMsg::FullScan>(msg->value).retry);

    // Once the folder can be listed again the retry ends the chain.
    write_file(documents + "/kept.txt");
    scan(true);
    // Counts what this scan walked, d.txt and kept.txt, not the rows in the table:
    // /elsewhere/x.txt would make three.
    EXPECT_EQ(last_status()["message"], "2 items indexed · Alt+Space to search");
    EXPECT_EQ(last_status()["blocked"], nlohmann::json::array());
    EXPECT_EQ(retry_count, 1u);
    EXPECT_EQ(receiver.recv_until(std::chrono::steady_clock::now() + 100ms, msg), RecvStatus::Timeout);
}

TEST_F(FullScan, FinalMessageForms) {
    struct Case {
        int good, bad;
        std::vector<std::string> missing;
        std::string message;
    };
    // A folder that can't be opened takes precedence: the third case has three failed writes as
    // well, but its message names only the folder.
    const std::vector<Case> cases = {
        {0, 0, {}, "0 items indexed · Alt+Space to search"},
        {7, 3, {}, "7 items indexed, 3 could not be saved"},
        {7, 3, {"Documents"}, "Can't open Documents yet"},
        {1, 0, {"Documents", "Downloads"}, "Can't open Documents, Downloads yet"},
    };
    refuse_names("bad");
    for (const auto& c : cases) {
        // Desktop is rebuilt so the counts come from this case alone, and the other two folders
        // are made again below since the case before may have removed them.
        fs::remove_all(desktop);
        make_dir(desktop);
        for (int i = 0; i < c.good; ++i) write_file(desktop + "/good" + std::to_string(i));
        for (int i = 0; i < c.bad; ++i) write_file(desktop + "/bad" + std::to_string(i));
        for (const auto& r : {documents, downloads}) make_dir(r);
        for (const auto& m : c.missing) fs::remove_all(dir / m);
        scan();
        EXPECT_EQ(last_status()["message"], c.message);
        EXPECT_EQ(last_status()["blocked"], nlohmann::json(c.missing));
    }
}

TEST_F(FullScan, FailedWriteKeepsTheRowItHad) {
    write_file(desktop + "/badge.txt", "1");
    scan();
    ASSERT_EQ(rows().size(), 1u);
    refuse_names("badge");
    // Refuses the write even if it reaches the table as an UPDATE of the existing row.
    // RAISE(ABORT) undoes just the failing statement and leaves the transaction open, and a TEMP
    // trigger exists only on this connection.
    ASSERT_TRUE(db::exec(ctx.conn.get(), "CREATE TEMP TRIGGER refuse_update BEFORE UPDATE ON files "
                                         "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;"));
    write_file(desktop + "/badge.txt", "12");
    testing::internal::CaptureStderr();
    scan();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Nalvo: could not index " + desktop + "/badge.txt: "), std::string::npos) << err;
    // The path was still met on disk, so a failed write must not make its old row look gone.
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_EQ(last_status()["message"], "0 items indexed, 1 could not be saved");
}

TEST_F(FullScan, CommitsEvery250SavedEntries) {
    for (int n : {249, 250}) {
        fs::remove_all(desktop);
        make_dir(desktop);
        ASSERT_TRUE(db::exec(ctx.conn.get(), "DELETE FROM files; DELETE FROM fts;"));
        for (int i = 0; i < n; ++i) write_file(desktop + "/f" + std::to_string(i));
        commits = 0;
        scan();
        // With 250 files the 250th save brings a commit and the end of the scan adds another; with
        // 249 only the one at the end happens.
        EXPECT_EQ(commits, n == 250 ? 2u : 1u) << n;
        EXPECT_EQ(rows().size(), static_cast<std::size_t>(n));
    }
}

TEST_F(FullScan, ShortScanPublishesNoProgress) {
    for (int i = 0; i < 150; ++i) write_file(desktop + "/f" + std::to_string(i));
    shell->clear();
    scan();
    EXPECT_EQ(messages(), (std::vector<std::string>{"Indexing…", "150 items indexed · Alt+Space to search"}));
}

TEST_F(FullScan, AtMostFortyRetriesFollowOneScan) {
    fs::remove_all(documents);
    scan();
    int retries = 0;
    std::optional<IndexMsg> msg;
    // Takes each scheduled retry off the channel and runs it. The first scan and retries 1 to 39
    // each schedule another, the 40th schedules none, and the loop ends when two seconds pass
    // without a message.
    while (receiver.recv_until(std::chrono::steady_clock::now() + 2s, msg) == RecvStatus::Message) {
        ASSERT_TRUE(std::get<IndexMsg::FullScan>(msg->value).retry);
        ++retries;
        scan(true);
    }
    EXPECT_EQ(retries, 40);
    EXPECT_EQ(retry_count, 40u);

    // A rebuild starts the count again.
    scan(false);
    EXPECT_EQ(retry_count, 1u);
    ASSERT_EQ(receiver.recv_until(std::chrono::steady_clock::now() + 2s, msg), RecvStatus::Message);
}

TEST_F(FullScan, NonUtf8NamesAreStoredInTheirLossyForm) {
    // The byte E9 on its own is not valid UTF-8, so it is stored as U+FFFD, the three bytes EF BF
    // BD.
    const std::string raw = desktop + "/caf\xe9.txt";
    write_file(raw, "x");
    scan();
    EXPECT_EQ(rows(), (std::set<std::string>{desktop + "/caf\xEF\xBF\xBD.txt"}));
    take_writes();
    // Disk name and stored name differ in bytes. If the scan compared the raw name, it would write
    // the file again and treat the stored row as gone.
    scan();
    EXPECT_EQ(take_writes(), 0u);  // found again under its stored form
    fs::remove(raw);
    scan();
    EXPECT_TRUE(rows().empty());
}

TEST_F(FullScan, WritesEntriesInWalkOrderWithTheirTextWhateverTheirMix) {
    // Enough entries to fill the preparer's window several times, with text
    // files of various sizes among files without content, and failed writes
    // in between.
    std::map<std::string, std::string> texts;
    std::uint64_t refused = 0;
    for (int i = 0; i < 900; ++i) {
        const std::string folder = documents + "/folder" + std::to_string(i % 7);
        if (i % 3 == 0) {
            const std::string path = folder + "/note" + std::to_string(i) + ".txt";
            std::string body = "note " + std::to_string(i) + std::string(static_cast<std::size_t>(i * 37 % 5000), 'w');
            write_file(path, body);
            texts[path] = body;
        } else {
            // Adds one whenever the condition holds. Multiples of 3 went to the branch above, so
            // 51 is a note, and the first refused files are 1 and 101; there are twelve in all.
            refused += i % 50 == 1;
            write_file(folder + (i % 50 == 1 ? "/refused" : "/blob") + std::to_string(i) + ".bin", "b");
        }
    }
    // A large file among them (extracted on its own), cut to the stored length.
    const std::string big = documents + "/folder3/big.txt";
    write_file(big, std::string(9u << 20, 'z'));
    texts[big] = std::string(200'000, 'z');
    std::vector<std::string> walk_order;
    // Records the order in which walk_folder reports the entries, as the reference for the writes.
    // Folders are in it too: 900 files, big.txt and seven folders make 908.
    walk_folder(documents, [&](const std::string& path, const FileMeta&) { walk_order.push_back(path); });
    refuse_names("refused");

    testing::internal::CaptureStderr();
    const FullScanSummary summary = scan();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(summary.walked, walk_order.size());
    EXPECT_EQ(summary.failed, refused);

    std::vector<std::string> by_id;
    // Ids grow as rows go into the empty table, so sorting by id gives back the order of writing.
    // The join would drop a file lacking a text row, so the final comparison also proves that each
    // has one, even if empty.
    db::Stmt s = db::prepare(ctx.conn.get(), "SELECT f.path, t.content FROM files f JOIN fts t ON t.rowid = f.id ORDER BY f.id");
    while (s.step() == SQLITE_ROW) {
        const std::string path = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
        const std::string content = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 1));
        by_id.push_back(path);
        const auto text = texts.find(path);
        EXPECT_EQ(content, text == texts.end() ? "" : text->second) << path;
    }
    std::vector<std::string> expected;
    for (const auto& p : walk_order)
        if (p.find("/refused") == std::string::npos) expected.push_back(p);
    EXPECT_EQ(by_id, expected);
}
