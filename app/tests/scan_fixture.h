// A fixture for the indexer: three roots in a temporary folder, the index
// database with a writing connection (the indexer's) and a name index with its
// own reading connection stored in a recording shell's Shared.
#pragma once

#include <nlohmann/json.hpp>

#include "extract/index_context.h"
#include "indexing/full_scan.h"
#include "indexing/gone_rows.h"
#include "state/index_msg.h"
#include "testing/recording_shell.h"
#include "state/shared.h"
#include "batch_window.h"
#include "test_support.h"

namespace nalvo::test {

// Tests drive the scan through scan() and then look at the stored rows, the status payloads or the
// counters that the SQLite hooks below keep.
class ScanFixture : public ::testing::Test {
protected:
    void SetUp() override {
        desktop = dir / "Desktop";
        documents = dir / "Documents";
        downloads = dir / "Downloads";
        for (const auto& r : {desktop, documents, downloads}) make_dir(r);
        db_path = dir / "data/index.sqlite";
        ctx.roots = {desktop, documents, downloads};
        ctx.conn = open_db(db_path);
        NameIndex index;
        index.conn = open_db(db_path);
        *app.shared().name_index.lock() = std::move(index);
        // Both hooks belong to this one connection and are set after it was opened, so neither the
        // opening nor the name index's reads are counted.
        sqlite3_update_hook(ctx.conn.get(), &ScanFixture::on_update, this);
        sqlite3_trace_v2(ctx.conn.get(), SQLITE_TRACE_STMT, &ScanFixture::on_statement, this);
        set_rescan_retry_delay(std::chrono::milliseconds(1));
    }
    // The delay is set outside the fixture and would otherwise stay at 1 ms for later tests in the
    // same process.
    void TearDown() override { set_rescan_retry_delay(std::chrono::milliseconds(15000)); }

    FullScanSummary scan(bool retry = false) { return run_full_scan(app, sender, ctx, retry_count, retry); }

    // Makes index_file fail for every new entry whose name begins with prefix.
    void refuse_names(const std::string& prefix) {
        // A TEMP trigger exists for this connection alone. Its name is fixed, so a second call in
        // one test fails the assertion. prefix goes into the SQL as it stands: it must hold no
        // single quote, and LIKE ignores ASCII case. ABORT undoes the one statement and leaves the
        // transaction open.
        const std::string sql = "CREATE TEMP TRIGGER refuse BEFORE INSERT ON files WHEN new.name LIKE '" + prefix +
                                "%' BEGIN SELECT RAISE(ABORT, 'refused by test'); END;";
        ASSERT_TRUE(db::exec(ctx.conn.get(), sql.c_str()));
    }

    std::set<std::string> rows() { return stored_paths(ctx.conn.get()); }
    // Needs at least one payload, since back() of an empty list is undefined.
    nlohmann::json last_status() { return nlohmann::json::parse(shell->status_payloads().back()); }
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& p : shell->status_payloads()) out.push_back(nlohmann::json::parse(p)["message"]);
        return out;
    }
    // Gives the writes since the last call and starts again at 0: after three inserts it returns
    // 3, then 0.
    std::size_t take_writes() { return std::exchange(file_writes, 0); }

    static void on_update(void* self, int op, const char*, const char* table, sqlite3_int64) {
        auto* f = static_cast<ScanFixture*>(self);
        // Runs per row as it is written, before any commit, so rows rolled back later are counted
        // too. One insert and one update make 2; a delete adds nothing.
        if (std::string_view(table) == "files" && op != SQLITE_DELETE) ++f->file_writes;
    }
    // Counts the COMMIT statements and the lookups of a gone path's rows run
    // on the writing connection.
    static int on_statement(unsigned, void* self, void* stmt, void*) {
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        if (!sql) return 0;
        const std::string_view text(sql);
        if (text.find("COMMIT") != std::string_view::npos) ++static_cast<ScanFixture*>(self)->commits;
        // The whole text must match, so other statements on the same table do not count; a
        // prepared statement that is reused counts at each run.
        if (text == GoneRowsQuery::kSql) ++static_cast<ScanFixture*>(self)->gone_lookups;
        return 0;
    }

    ShortBatchWindow window;
    // Declared before the app and ctx, so it is destroyed after them and the folder outlives the
    // open connections.
    TempDir dir;
    std::string desktop, documents, downloads, db_path;
    std::pair<AppHandle, std::shared_ptr<RecordingShell>> made = make_recording_app();
    // Refers into made, so it has to be declared after it; the same holds for shell, and for
    // sender and receiver with channel.
    AppHandle& app = made.first;
    std::shared_ptr<RecordingShell>& shell = made.second;
    std::pair<IndexSender, IndexReceiver> channel = make_channel<IndexMsg>();
    IndexSender& sender = channel.first;
    IndexReceiver& receiver = channel.second;
    IndexContext ctx;
    std::uint32_t retry_count = 0;
    std::size_t file_writes = 0;
    // Unlike file_writes, this and gone_lookups are not reset by a helper; a test that wants the
    // count of one step compares before and after.
    std::size_t commits = 0;
    std::size_t gone_lookups = 0;
};

}  // namespace nalvo::test
