#include "search/index_terms.h"

#include <algorithm>
#include <cstdint>

#include "db/sqlite.h"

namespace nalvo {

namespace {

constexpr std::int64_t kStructureRow = 10;
constexpr int kPageBits = 31 + 5 + 1;  // page number, tree height and doclist-index flag below the segment id
constexpr char kMainIndex = '0';

// A byte string read from the front, with SQLite's varints (big-endian groups
// of seven bits, the high bit set on all but the last; a ninth byte gives all
// eight of its bits). Any read past the end makes it fail for good.
struct Reader {
    const unsigned char* p;
    std::size_t n;
    std::size_t at = 0;
    bool failed = false;

    std::uint64_t varint() {
        std::uint64_t v = 0;
        for (int i = 0; i < 9; ++i) {
            if (at >= n) {
                failed = true;
                return 0;
            }
            const unsigned char b = p[at++];
            if (i == 8) return (v << 8) | b;
            v = (v << 7) | (b & 0x7f);
            if (!(b & 0x80)) return v;
        }
        return v;
    }
    std::string_view bytes(std::uint64_t len) {
        if (failed || len > n - at) {
            failed = true;
            return {};
        }
        const std::string_view out(reinterpret_cast<const char*>(p + at), len);
        at += len;
        return out;
    }
};

struct Segment {
    std::int64_t id;
    std::int64_t first_page;
    std::int64_t last_page;
};

std::optional<std::vector<Segment>> read_segments(sqlite3* conn) {
    db::Stmt s = db::prepare(conn, "SELECT block FROM fts_data WHERE id = ?1");
    if (!s || !s.bind(1, kStructureRow) || s.step() != SQLITE_ROW || sqlite3_column_type(s.get(), 0) != SQLITE_BLOB)
        return std::nullopt;
    Reader r{static_cast<const unsigned char*>(sqlite3_column_blob(s.get(), 0)),
             static_cast<std::size_t>(sqlite3_column_bytes(s.get(), 0))};
    (void)r.bytes(4);  // the cookie
    const std::uint64_t levels = r.varint();
    const std::uint64_t total = r.varint();
    (void)r.varint();  // writes so far
    std::vector<Segment> out;
    for (std::uint64_t l = 0; l < levels && !r.failed; ++l) {
        (void)r.varint();  // segments being merged into the next level
        const std::uint64_t segments = r.varint();
        for (std::uint64_t i = 0; i < segments && !r.failed && out.size() <= total; ++i) {
            const std::uint64_t id = r.varint(), first = r.varint(), last = r.varint();
            if (id == 0 || id >= (1u << 16) || first == 0 || first > last || last >= (1ull << 31)) return std::nullopt;
            out.push_back({static_cast<std::int64_t>(id), static_cast<std::int64_t>(first),
                           static_cast<std::int64_t>(last)});
        }
    }
    // Exactly the record: every byte read, as many segments as it says.
    if (r.failed || r.at != r.n || out.size() != total) return std::nullopt;
    return out;
}

// Appends the terms of one leaf page that lie in [low, high) and that keep
// accepts (without the index's prefix byte) to out; true when a term at or past
// high was met (the segment's range ends here). Fails (nothing) when the page
// does not parse.
std::optional<bool> page_terms(const unsigned char* p, std::size_t n, const std::string& low, const std::string& high,
                               const std::function<bool(std::string_view)>& keep, std::vector<std::string>& out) {
    if (n < 4) return std::nullopt;
    const std::size_t leaf = (std::size_t{p[2]} << 8) | p[3];  // where the page index starts
    if (leaf < 4 || leaf > n) return std::nullopt;
    Reader index{p + leaf, n - leaf};
    std::string term;
    std::size_t offset = 0;
    bool first = true;
    while (index.at < index.n) {
        offset += index.varint();
        if (index.failed || offset < 4 || offset >= leaf) return std::nullopt;
        Reader t{p, leaf, offset};
        if (first) {
            term.assign(t.bytes(t.varint()));
            first = false;
        } else {
            const std::uint64_t shared = t.varint();
            const std::uint64_t rest = t.varint();
            if (shared > term.size()) return std::nullopt;
            term.resize(shared);
            term.append(t.bytes(rest));
        }
        if (t.failed) return std::nullopt;
        if (term >= high) return true;
        if (term >= low && keep(std::string_view(term).substr(1))) out.push_back(term.substr(1));
    }
    return false;
}

// A read transaction for the structure record and the pages to come from one
// commit, unless conn is inside one already (a search's read snapshot).
class ReadTransaction {
public:
    explicit ReadTransaction(sqlite3* conn)
        : conn_(sqlite3_get_autocommit(conn) && db::exec(conn, "BEGIN").ok() ? conn : nullptr) {}
    ~ReadTransaction() {
        if (conn_) (void)db::exec(conn_, "COMMIT");
    }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

private:
    sqlite3* conn_;
};

}  // namespace

std::optional<std::vector<std::string>> index_terms(sqlite3* conn, std::string_view low, std::string_view high,
                                                    const std::function<bool(std::string_view term)>& keep) {
    const ReadTransaction transaction(conn);
    const auto segments = read_segments(conn);
    if (!segments) return std::nullopt;
    const std::string lo = kMainIndex + std::string(low), hi = kMainIndex + std::string(high);
    // The page on which a term at or past lo may start: the last one whose key
    // (the first term's shortest prefix that sorts after the page before) is
    // not past lo; every term on an earlier page sorts before that key.
    db::Stmt start = db::prepare(conn,
                                 "SELECT pgno FROM fts_idx WHERE segid = ?1 AND term <= ?2 ORDER BY term DESC LIMIT 1");
    db::Stmt page = db::prepare(conn, "SELECT block FROM fts_data WHERE id = ?1");
    if (!start || !page) return std::nullopt;
    std::vector<std::string> out;
    for (const Segment& seg : *segments) {
        start.reset();
        if (!start.bind(1, seg.id) ||
            sqlite3_bind_blob(start.get(), 2, lo.data(), static_cast<int>(lo.size()), SQLITE_STATIC) != SQLITE_OK)
            return std::nullopt;
        std::int64_t pgno = seg.first_page;
        const int rc = start.step();
        if (rc == SQLITE_ROW) {
            const auto key_page = db::column_int(start.get(), 0);
            if (!key_page) return std::nullopt;
            pgno = std::max(pgno, *key_page >> 1);  // the low bit tells whether a doclist index follows
        } else if (rc != SQLITE_DONE) {
            return std::nullopt;
        }
        for (; pgno <= seg.last_page; ++pgno) {
            page.reset();
            if (!page.bind(1, (seg.id << kPageBits) + pgno)) return std::nullopt;
            if (page.step() != SQLITE_ROW || sqlite3_column_type(page.get(), 0) != SQLITE_BLOB) return std::nullopt;
            const auto ended = page_terms(static_cast<const unsigned char*>(sqlite3_column_blob(page.get(), 0)),
                                          static_cast<std::size_t>(sqlite3_column_bytes(page.get(), 0)), lo, hi, keep,
                                          out);
            if (!ended) return std::nullopt;
            if (*ended) break;
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace nalvo
