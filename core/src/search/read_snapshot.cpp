#include "search/read_snapshot.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "db/index_db.h"
#include "db/sql_functions.h"
#include "db/sqlite.h"
#include "search/scan_pool.h"

namespace nalvo {

namespace {

constexpr unsigned kMaxParts = 12;
constexpr std::size_t kCachedFiles = 4;
// A memory map of up to 2 GB of the index file for every reading connection.
constexpr const char* kReadSettings = "PRAGMA mmap_size=2147418112";
constexpr const char* kNoMap = "PRAGMA mmap_size=0";

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// A read-write connection without create, waiting on a lock as long as every
// connection to the index does, with the index's own SQL functions; it only
// ever reads.
db::Conn open_helper(const std::string& path) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    db::Conn conn(raw);
    if (rc != SQLITE_OK || !add_sql_functions(raw)) return nullptr;
    sqlite3_busy_timeout(raw, static_cast<int>(index_busy_timeout().count()));
    // Pages read through a memory map rather than copied into each
    // connection's own cache: the helpers share the system's file cache.
    (void)db::exec(raw, kReadSettings);
    return conn;
}

std::optional<std::int64_t> data_version(sqlite3* conn) {
    db::Stmt s = db::prepare(conn, "PRAGMA data_version");
    if (!s || s.step() != SQLITE_ROW) return std::nullopt;
    return db::column_int(s.get(), 0);
}

// BEGIN and a first read, which fixes the commit that the transaction sees.
bool begin_read(sqlite3* conn) {
    if (!db::exec(conn, "BEGIN").ok()) return false;
    if (db::exec(conn, "SELECT count(*) FROM sqlite_schema").ok()) return true;
    (void)db::exec(conn, "ROLLBACK");
    return false;
}

}  // namespace

struct ReadSnapshot::Helpers {
    std::string path;
    FileId id;
    db::Conn checker;
    std::vector<db::Conn> conns;
};

namespace {

std::mutex cache_mutex;
std::vector<std::unique_ptr<ReadSnapshot::Helpers>> cache;  // idle helper sets

// A helper set for path with at least n connections: from the cache when one
// there still names the same file, else newly opened. Nothing when the file
// cannot be had or not even the checker opens.
std::unique_ptr<ReadSnapshot::Helpers> take_helpers(const std::string& path, std::size_t n) {
    const auto id = file_id(path);
    if (!id) return nullptr;
    std::unique_ptr<ReadSnapshot::Helpers> h;
    {
        std::lock_guard lock(cache_mutex);
        const auto it = std::find_if(cache.begin(), cache.end(), [&](const auto& c) { return c->path == path; });
        if (it != cache.end()) {
            h = std::move(*it);
            cache.erase(it);
        }
    }
    if (h && !(h->id == *id)) h.reset();  // the file was replaced: its old connections read the old one
    if (!h) {
        h = std::make_unique<ReadSnapshot::Helpers>();
        h->path = path;
        h->id = *id;
        h->checker = open_helper(path);
        if (!h->checker) return nullptr;
    }
    while (h->conns.size() < n) {
        db::Conn c = open_helper(path);
        if (!c) break;
        h->conns.push_back(std::move(c));
    }
    return h;
}

void give_back(std::unique_ptr<ReadSnapshot::Helpers> h) {
    std::lock_guard lock(cache_mutex);
    cache.insert(cache.begin(), std::move(h));
    if (cache.size() > kCachedFiles) cache.pop_back();
}

}  // namespace

void release_read_memory(sqlite3* conn) {
    if (!conn) return;
    (void)db::exec(conn, kNoMap);
    (void)sqlite3_db_release_memory(conn);
    const char* file = sqlite3_db_filename(conn, "main");
    if (!file || !*file) return;
    std::vector<std::unique_ptr<ReadSnapshot::Helpers>> closed;
    {
        std::lock_guard lock(cache_mutex);
        for (auto it = cache.begin(); it != cache.end();) {
            if ((*it)->path == file) {
                closed.push_back(std::move(*it));
                it = cache.erase(it);
            } else {
                ++it;
            }
        }
    }
    // closed goes out of scope here, closing the helpers without the cache's lock.
}

unsigned default_read_parts() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxParts);
}

ReadSnapshot::ReadSnapshot(sqlite3* conn, unsigned parts) {
    if (!conn || !sqlite3_get_autocommit(conn)) return;
    parts = std::clamp(parts, 1u, kMaxParts);
    const char* file = parts > 1 ? sqlite3_db_filename(conn, "main") : nullptr;
    if (file && *file) helpers_ = take_helpers(file, parts - 1);

    (void)db::exec(conn, kReadSettings);  // the main connection reads as the helpers do

    // The checker's data version changes when some connection commits; when it
    // is the same before the first transaction began and after the last one
    // did, every transaction sees the same commit.
    const auto before = helpers_ ? data_version(helpers_->checker.get()) : std::nullopt;
    if (!begin_read(conn)) return;
    conns_.push_back(conn);
    if (!before) return;
    std::vector<sqlite3*> begun;
    for (auto& h : helpers_->conns)
        if (begin_read(h.get())) begun.push_back(h.get());
    const auto after = data_version(helpers_->checker.get());
    if (after && *after == *before) {
        conns_.insert(conns_.end(), begun.begin(), begun.end());
    } else {
        for (sqlite3* c : begun) (void)db::exec(c, "COMMIT");
    }
}

ReadSnapshot::~ReadSnapshot() {
    for (sqlite3* c : conns_) (void)db::exec(c, "COMMIT");
    if (helpers_) give_back(std::move(helpers_));
}

void ReadSnapshot::run(std::size_t n, const std::function<void(std::size_t)>& task) const {
    default_scan_pool().run(std::min(n, conns_.size()), task);
}

std::optional<std::pair<std::int64_t, std::int64_t>> file_id_bounds(sqlite3* conn) {
    // Two subqueries: each alone reads one end of the table, the pair in one
    // query would scan it.
    db::Stmt s = db::prepare(conn, "SELECT (SELECT min(id) FROM files), (SELECT max(id) FROM files)");
    if (!s || s.step() != SQLITE_ROW) return std::nullopt;
    const auto a = db::column_int(s.get(), 0), b = db::column_int(s.get(), 1);
    if (a && b) return std::pair{*a, *b};
    return std::pair<std::int64_t, std::int64_t>{0, -1};
}

std::vector<std::pair<std::int64_t, std::int64_t>> rowid_ranges(std::int64_t lo, std::int64_t hi, std::size_t n) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    const auto span = static_cast<__int128>(hi) - lo + 1;
    if (n <= 1 || span < static_cast<__int128>(n)) return {{kMin, kMax}};
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (std::size_t k = 0; k < n; ++k) {
        const auto from = static_cast<std::int64_t>(lo + span * static_cast<__int128>(k) / static_cast<__int128>(n));
        const auto next =
            static_cast<std::int64_t>(lo + span * static_cast<__int128>(k + 1) / static_cast<__int128>(n));
        out.emplace_back(k == 0 ? kMin : from, k + 1 == n ? kMax : next - 1);
    }
    return out;
}


}  // namespace nalvo
