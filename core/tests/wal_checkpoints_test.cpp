#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "db/index_db.h"
#include "db/wal_checkpoints.h"
#include "test_support.h"

using namespace nalvo;
using nalvo::db::BackgroundCheckpoints;
using nalvo::testing::exec_ok;
using nalvo::testing::query_text;
using nalvo::testing::TempDir;

namespace {

constexpr int kRowsPerCommit = 30;  // rows of about a page each: some 32 frames a commit
constexpr int kSlackFrames = 512;   // what the log may pass a bound by: a few commits

// Enough commits of kRowsPerCommit rows to write `frames` frames.
int commits_for(int frames) { return frames / kRowsPerCommit + 1; }

std::uintmax_t size_of(const std::string& file) {
    std::error_code ec;
    const std::uintmax_t n = std::filesystem::file_size(file, ec);
    return ec ? 0 : n;
}

// An index database with a scratch table, its writing connection, and the
// sizes of its files.
struct LogFixture {
    TempDir tmp;
    std::string path = tmp.file("index.sqlite");
    db::Conn writer;
    std::int64_t rows = 0;  // committed so far
    std::uintmax_t frame_bytes = 0;

    LogFixture() {
        auto conn = open_index_db(path);
        EXPECT_TRUE(conn.ok()) << conn.error().text;
        if (conn.ok()) writer = std::move(conn.value());
        exec_ok(writer.get(), "CREATE TABLE scratch(id INTEGER PRIMARY KEY, v BLOB)");
        frame_bytes = std::stoul(query_text(writer.get(), "PRAGMA page_size")) + 24;
    }

    std::uintmax_t log_bytes() const { return size_of(path + "-wal"); }
    std::uintmax_t db_bytes() const { return size_of(path); }
    // The size of a log file of `frames` frames.
    std::uintmax_t log_of(int frames) const { return 32 + static_cast<std::uintmax_t>(frames) * frame_bytes; }

    // Commits `commits` transactions of kRowsPerCommit rows on the writer and
    // gives the largest size the log file had after a commit.
    std::uintmax_t commit(int commits) {
        // Three quarters of a page: one row to a page, whatever the page size.
        const std::string sql =
            "INSERT INTO scratch(v) VALUES (randomblob(" + std::to_string((frame_bytes - 24) * 3 / 4) + "))";
        db::Stmt insert = db::prepare(writer.get(), sql);
        EXPECT_TRUE(insert);
        std::uintmax_t largest = 0;
        for (int c = 0; c < commits && insert; ++c) {
            if (!db::exec(writer.get(), "BEGIN").ok()) break;
            for (int r = 0; r < kRowsPerCommit; ++r) {
                EXPECT_EQ(insert.step(), SQLITE_DONE) << db::last_error(writer.get());
                insert.reset();
            }
            const auto done = db::exec(writer.get(), "COMMIT");
            EXPECT_TRUE(done.ok()) << done.error().text;
            if (!done.ok()) break;
            rows += kRowsPerCommit;
            largest = std::max(largest, log_bytes());
        }
        return largest;
    }
};

}  // namespace

TEST(BackgroundCheckpoints, KeepTheLogNearTheLimitAndLoseNoRow) {
    LogFixture f;
    auto checkpoints = BackgroundCheckpoints::attach(f.writer.get());
    ASSERT_TRUE(checkpoints);
    const std::uintmax_t largest = f.commit(commits_for(3 * BackgroundCheckpoints::kLimitFrames));
    EXPECT_LT(largest, f.log_of(BackgroundCheckpoints::kLimitFrames + kSlackFrames));
    // The pages went into the database file while the writer committed.
    EXPECT_GT(f.db_bytes(), f.log_of(BackgroundCheckpoints::kLimitFrames));
    checkpoints.reset();

    auto other = open_index_db(f.path);
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(query_text(other->get(), "SELECT count(*) FROM scratch"), std::to_string(f.rows));
    EXPECT_EQ(query_text(other->get(), "PRAGMA integrity_check"), "ok");
}

TEST(BackgroundCheckpoints, CheckpointOnceTheLogPassesTheWakeThreshold) {
    // Below the limit no commit waits, so the copy comes from the thread alone.
    LogFixture f;
    auto checkpoints = BackgroundCheckpoints::attach(f.writer.get());
    ASSERT_TRUE(checkpoints);
    const std::uintmax_t before = f.db_bytes();
    const std::uintmax_t largest = f.commit(commits_for(BackgroundCheckpoints::kWakeFrames + 100));
    ASSERT_LT(largest, f.log_of(BackgroundCheckpoints::kLimitFrames));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (f.db_bytes() <= before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(f.db_bytes(), before);
}

TEST(BackgroundCheckpoints, AReaderOnAnOldSnapshotStopsNoCommit) {
    LogFixture f;
    auto checkpoints = BackgroundCheckpoints::attach(f.writer.get());
    ASSERT_TRUE(checkpoints);
    f.commit(10);
    auto reader = open_index_db(f.path);
    ASSERT_TRUE(reader.ok());
    db::Stmt open_read = db::prepare(reader->get(), "SELECT id FROM scratch");
    ASSERT_EQ(open_read.step(), SQLITE_ROW);

    // The log cannot restart while the reader is on its snapshot; every
    // commit past the limit still returns.
    const std::uintmax_t pinned =
        f.commit(commits_for(BackgroundCheckpoints::kLimitFrames + 2 * kSlackFrames));
    EXPECT_GT(pinned, f.log_of(BackgroundCheckpoints::kLimitFrames + kSlackFrames));

    // Once it has gone, the next commits restart the log instead of growing it.
    open_read = db::Stmt();
    const std::uintmax_t after = f.commit(commits_for(2 * BackgroundCheckpoints::kLimitFrames));
    EXPECT_LT(after, pinned + f.log_of(kSlackFrames));
    EXPECT_EQ(query_text(reader->get(), "SELECT count(*) FROM scratch"), std::to_string(f.rows));
}

TEST(BackgroundCheckpoints, DestroyingGivesTheWriterSqlitesAutoCheckpointBack) {
    LogFixture f;
    auto checkpoints = BackgroundCheckpoints::attach(f.writer.get());
    ASSERT_TRUE(checkpoints);
    f.commit(commits_for(BackgroundCheckpoints::kLimitFrames + 100));
    checkpoints.reset();

    exec_ok(f.writer.get(), "PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_EQ(f.log_bytes(), 0u);
    // SQLite's own checkpoint at 1000 frames keeps the log well below the limit.
    const std::uintmax_t largest = f.commit(commits_for(2 * BackgroundCheckpoints::kLimitFrames));
    EXPECT_LT(largest, f.log_of(BackgroundCheckpoints::kWakeFrames + kSlackFrames));
}

TEST(BackgroundCheckpoints, AttachGivesNullWithoutADatabaseFile) {
    for (const char* name : {":memory:", ""}) {  // in memory; a temporary database
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open_v2(name, &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
        db::Conn conn(raw);
        exec_ok(raw, "CREATE TABLE t(x); INSERT INTO t VALUES (1)");
        EXPECT_FALSE(BackgroundCheckpoints::attach(raw)) << '"' << name << '"';
    }
}
