#include "db/index_db.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "db/sql_functions.h"
#include "text/unicode.h"

namespace nalvo {

const char* const kSchemaBatch =
    "PRAGMA synchronous=NORMAL;\n"
    "        CREATE TABLE IF NOT EXISTS files(\n"
    "            id          INTEGER PRIMARY KEY,\n"
    "            path        TEXT UNIQUE NOT NULL,\n"
    "            name        TEXT NOT NULL,\n"
    "            ext         TEXT,\n"
    "            size        INTEGER,\n"
    "            mtime       REAL,\n"
    "            is_dir      INTEGER NOT NULL DEFAULT 0,\n"
    "            has_content INTEGER NOT NULL DEFAULT 0,\n"
    "            opens       INTEGER NOT NULL DEFAULT 0,\n"
    "            last_opened REAL\n"
    "        );\n"
    "        CREATE VIRTUAL TABLE IF NOT EXISTS fts USING fts5(\n"
    "            name_tokens,\n"
    "            content,\n"
    "            tokenize = 'unicode61 remove_diacritics 2',\n"
    "            prefix = '2 3'\n"
    "        );\n"
    "        CREATE VIRTUAL TABLE IF NOT EXISTS vocab USING fts5vocab(fts, 'row');";

namespace {

std::atomic<int> g_busy_timeout_ms{5000};

}  // namespace

void set_index_busy_timeout(std::chrono::milliseconds timeout) {
    g_busy_timeout_ms = static_cast<int>(timeout.count());
}
std::chrono::milliseconds index_busy_timeout() { return std::chrono::milliseconds(g_busy_timeout_ms.load()); }

Result<db::Conn> open_index_db(const std::string& path) {
    // The parent folders; a failure to make them shows up as the open's own
    // error below.
    {
        std::error_code ec;
        const std::filesystem::path parent = std::filesystem::path(path).parent_path();
        if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    }

    // Process-wide, before SQLite's first use: no memory statistics, whose one
    // global mutex every allocation of every connection takes, so that reads
    // through several connections at once do not queue on it. Once SQLite is
    // initialized the call fails and changes nothing.
    static std::once_flag sqlite_config;
    std::call_once(sqlite_config, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });

    // Opened read-write, created when missing, URI names allowed, no
    // per-connection mutex (each connection is used by one thread at a time).
    const auto open_error = [&](std::string msg) { return Error{std::move(msg) + ": " + path}; };
    if (path.find('\0') != std::string::npos || !text::is_valid_utf8(path))
        return open_error("unable to open database file");
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                       SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    db::Conn conn(raw);
    if (rc != SQLITE_OK) {
        std::string msg = raw ? db::last_error(raw) : std::string(sqlite3_errstr(rc));
        return open_error(std::move(msg));
    }
    sqlite3_extended_result_codes(raw, 1);

    // How long a statement waits for another connection's lock.
    if (sqlite3_busy_timeout(raw, g_busy_timeout_ms.load()) != SQLITE_OK) return Error{db::last_error(raw)};

    // Write-ahead logging; the mode that results is not looked at. Before
    // it, the page size of a new database (only an empty file takes one; an
    // existing database keeps its own, and a failure leaves SQLite's default of
    // 4 KB): with 16 KB pages a full scan's commits write fewer frames.
    (void)db::exec(raw, "PRAGMA page_size=16384");
    {
        db::Stmt s = db::prepare(raw, "PRAGMA journal_mode=WAL");
        if (!s) return Error{db::last_error(raw)};
        const int step = s.step();
        if (step == SQLITE_DONE) return Error{"Query returned no rows"};
        if (step != SQLITE_ROW) return Error{db::last_error(raw)};
    }

    // The connection's settings and the schema.
    if (auto r = db::exec(raw, kSchemaBatch); !r) return r.error();

    // The index's own SQL functions, which the content query's statements call.
    if (auto r = add_sql_functions(raw); !r) return r.error();

    return conn;
}

}  // namespace nalvo
