// nalvo_kill_scan_check [ENTRIES]
// The full scan survives being killed. On a generated tree of ENTRIES files
// and folders (default 100,000, one file in five with text content), ten
// times: change part of the tree, start a full scan in a child process
// (nalvo_bench_index), kill it with SIGKILL at a random moment, then check
// that the database opens, that PRAGMA integrity_check and the full-text
// table's integrity check answer ok, and that the next full scan brings the
// index exactly in line with the tree (every entry's path, size, time and
// kind, and one full-text row per file row). Exit status 0 when every round
// passed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "db/index_db.h"
#include "indexing/full_scan.h"
#include "testing/recording_shell.h"
#include "state/shared.h"
#include "tree_gen.h"

using namespace nalvo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using Entry = std::tuple<std::int64_t, double, bool>;  // size, mtime, is_dir

std::map<std::string, Entry> tree_entries(const std::string& root) {
    std::map<std::string, Entry> out;
    walk_folder(root, [&](const std::string& path, const FileMeta& m) {
        out[path] = {static_cast<std::int64_t>(m.size), stored_mtime(m.last_write),
                     (m.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
    });
    return out;
}

std::map<std::string, Entry> stored_entries(sqlite3* db) {
    std::map<std::string, Entry> out;
    db::Stmt s = db::prepare(db, "SELECT path, size, mtime, is_dir FROM files");
    while (s && s.step() == SQLITE_ROW)
        out[reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0))] = {
            sqlite3_column_int64(s.get(), 1), sqlite3_column_double(s.get(), 2), sqlite3_column_int(s.get(), 3) != 0};
    return out;
}

std::string query_text(sqlite3* db, const char* sql) {
    db::Stmt s = db::prepare(db, sql);
    if (!s) return "prepare failed: " + db::last_error(db);
    const int rc = s.step();
    if (rc == SQLITE_DONE) return "ok";  // a statement without rows that succeeded
    if (rc != SQLITE_ROW) return db::last_error(db);
    const auto* t = sqlite3_column_text(s.get(), 0);
    return t ? reinterpret_cast<const char*>(t) : "";
}

std::int64_t query_int(sqlite3* db, const char* sql) {
    db::Stmt s = db::prepare(db, sql);
    return s && s.step() == SQLITE_ROW ? sqlite3_column_int64(s.get(), 0) : -1;
}

// Rewrites part of the tree so that the next scan has writes and deletions to make.
void change_tree(const std::string& root, std::mt19937& rng, int round) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files.push_back(e.path());
    for (const auto& f : files) {
        const unsigned r = rng() % 100;
        if (r < 30) {
            fs::last_write_time(f, fs::last_write_time(f) + std::chrono::seconds(round));
        } else if (r < 31) {
            fs::remove(f);
        } else if (r < 32) {
            std::FILE* out = std::fopen((f.string() + ".new.txt").c_str(), "w");
            if (out) {
                std::fprintf(out, "added in round %d\n", round);
                std::fclose(out);
            }
        }
    }
}

pid_t start_scan(const std::string& db_path, const std::string& root) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execl(NALVO_BENCH_INDEX, NALVO_BENCH_INDEX, "--db", db_path.c_str(), root.c_str(), nullptr);
        ::_exit(127);
    }
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::uint64_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    std::string base = (fs::temp_directory_path() / "nalvo-kill-XXXXXX").string();
    if (!::mkdtemp(base.data())) return 1;
    const std::string root = base + "/Documents";
    const std::string db_path = base + "/index.sqlite";
    bench::TreeShape shape;
    shape.entries = entries;
    shape.with_text = true;
    bench::generate_tree(root, shape);
    std::printf("tree of %llu entries below %s\n", static_cast<unsigned long long>(entries), root.c_str());

    std::mt19937 rng(std::random_device{}());
    double scan_ms = static_cast<double>(entries) / 20.0;  // a first guess: 20,000 entries per second
    int failures = 0, mid_scan = 0;
    for (int round = 1; round <= 10; ++round) {
        if (round > 1) change_tree(root, rng, round);
        const int delay_ms = 10 + static_cast<int>(rng() % static_cast<unsigned>(std::max(20.0, scan_ms)));
        const pid_t pid = start_scan(db_path, root);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ::kill(pid, SIGKILL);
        int wstatus = 0;
        ::waitpid(pid, &wstatus, 0);
        const bool killed = WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL;
        mid_scan += killed;

        auto conn = open_index_db(db_path);
        if (!conn) {
            std::printf("round %2d: the database does not open: %s\n", round, conn.error().text.c_str());
            ++failures;
            continue;
        }
        sqlite3* db = conn->get();
        const std::string integrity = query_text(db, "PRAGMA integrity_check");
        const std::string fts_integrity = query_text(db, "INSERT INTO fts(fts) VALUES('integrity-check')");

        // The next full scan, run to its end in this process.
        auto [app, shell] = make_recording_app();
        NameIndex index;
        index.conn = std::move(open_index_db(db_path).value());
        *app.shared().name_index.lock() = std::move(index);
        IndexContext ctx{{root}, std::move(conn.value())};
        auto [sender, receiver] = make_channel<IndexMsg>();
        std::uint32_t retry_count = 0;
        const auto t0 = Clock::now();
        (void)run_full_scan(app, sender, ctx, retry_count, false);
        const double reconcile_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

        const auto want = tree_entries(root);
        const auto have = stored_entries(ctx.conn.get());
        const std::int64_t files = query_int(ctx.conn.get(), "SELECT count(*) FROM files");
        const std::int64_t fts = query_int(ctx.conn.get(), "SELECT count(*) FROM fts");
        const std::int64_t orphans =
            query_int(ctx.conn.get(), "SELECT count(*) FROM files WHERE id NOT IN (SELECT rowid FROM fts)");
        const bool in_line = want == have && files == fts && orphans == 0;
        const bool ok = integrity == "ok" && fts_integrity == "ok" && in_line;
        failures += !ok;
        std::printf("round %2d: killed after %5d ms (%s); integrity_check %s; fts check %s; "
                    "next scan %.0f ms: %zu entries, %s\n",
                    round, delay_ms, killed ? "mid-scan" : "scan had ended", integrity.c_str(),
                    fts_integrity.c_str(), reconcile_ms, want.size(),
                    in_line ? "index exactly in line with the tree" : "INDEX DIFFERS FROM THE TREE");
        if (want != have) {
            int shown = 0;
            for (const auto& [p, e] : want)
                if (!have.count(p) && shown++ < 5) std::printf("    missing row: %s\n", p.c_str());
            for (const auto& [p, e] : have)
                if (!want.count(p) && shown++ < 10) std::printf("    extra row: %s\n", p.c_str());
        }
        // The next kill lands within the scan's expected length: a killed scan
        // plus the scan that finished its work, or shorter after a miss.
        scan_ms = killed ? delay_ms + reconcile_ms : scan_ms * 0.6;
        sender.close();
    }
    std::printf("%d of 10 kills landed mid-scan; %s\n", mid_scan, failures ? "FAILED" : "all rounds passed");
    std::error_code ec;
    fs::remove_all(base, ec);
    return failures ? 1 : 0;
}
