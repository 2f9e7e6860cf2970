#include "search/content_query.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nalvo {

const char* const kContentQuery =
    "SELECT f.id, f.path, f.name, f.is_dir, f.mtime, f.opens, coalesce(f.last_opened, 0),\n"
    "                          bm25(fts, 4.0, 1.0) AS rank,\n"
    "                          snippet(fts, 1, '\xC2\xAB', '\xC2\xBB', '\xE2\x80\xA6', 16)\n"
    "                   FROM fts JOIN files f ON f.id = fts.rowid\n"
    "                   WHERE fts MATCH ?1\n"
    "                   ORDER BY rank\n"
    "                   LIMIT 300";

// The same hits in three steps, which SQLite runs much faster when many files
// match: the single statement reads every matching file's row and builds
// every match's snippet before it sorts and cuts to 300. Here the 300 best
// full-text rows are ranked first, then snippets are built for those rows
// only (the match is run again with a filter on the kept row ids, since FTS5
// builds snippets only inside a full-text query), then the kept files' rows
// are read. The rows, their order and their columns are those of
// kContentQuery whenever every kept full-text row has its file row; when one
// has none (a pair left half-deleted by a failed write), or when a step fails,
// search_content runs kContentQuery itself.
const char* const kRankedIdsQuery =
    "SELECT rowid, bm25(fts, 4.0, 1.0) AS rank FROM fts WHERE fts MATCH ?1 ORDER BY rank LIMIT 300";
const char* const kKeptSnippetsQuery =
    "SELECT rowid, snippet(fts, 1, '\xC2\xAB', '\xC2\xBB', '\xE2\x80\xA6', 16)"
    " FROM fts WHERE fts MATCH ?1 AND nalvo_kept_row(?2, rowid)";
const char* const kFileRowQuery =
    "SELECT id, path, name, is_dir, mtime, opens, coalesce(last_opened, 0) FROM files WHERE id = ?1";

std::string build_match_expr(const std::vector<std::string>& words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out += ' ';
        out += '"';
        for (const char c : words[i])
            if (c != '"') out += c;
        out += "\"*";
    }
    return out;
}

std::string flatten_snippet(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '\n' || c == '\r') c = ' ';
    return out;
}

namespace {

// Reads columns first..first+6 (id, path, name, is_dir, mtime, opens,
// last_opened) into r; false when one cannot be read as its type.
bool read_file_columns(sqlite3_stmt* s, int first, std::uint64_t base_depth, ContentRow& r) {
    const auto id = db::column_int(s, first);
    const auto path = db::column_text(s, first + 1);
    const auto name = db::column_text(s, first + 2);
    const auto is_dir = db::column_int(s, first + 3);
    const auto mtime = db::column_real(s, first + 4);
    const auto opens = db::column_int(s, first + 5);
    const auto last_opened = db::column_real(s, first + 6);
    if (!id || !path || !name || !is_dir || !mtime || !opens || !last_opened) return false;
    r.id = *id;
    r.row.path = std::string(*path);
    r.row.name = std::string(*name);
    r.row.mtime = *mtime;
    r.row.opens = *opens;
    r.row.last_opened = *last_opened;
    r.row.depth = depth_below(*path, base_depth);
    r.row.is_dir = *is_dir != 0;
    return true;
}

// Reads the rank and snippet columns at i and i+1; false when unreadable.
bool read_rank_and_snippet(sqlite3_stmt* s, int i, ContentRow& r) {
    const auto rank = db::column_real(s, i);
    const bool snippet_null = sqlite3_column_type(s, i + 1) == SQLITE_NULL;
    const auto snippet = snippet_null ? std::nullopt : db::column_text(s, i + 1);
    if (!rank || (!snippet_null && !snippet)) return false;
    r.rank = *rank;
    if (snippet && snippet->find("\xC2\xAB") != std::string_view::npos) r.snippet = flatten_snippet(*snippet);
    return true;
}

constexpr const char* kKeptRowsType = "nalvo-kept-rows";

// nalvo_kept_row(set, rowid): whether rowid is in the sorted id list that the
// statement was handed as a pointer.
void kept_row_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const auto* kept = static_cast<const std::vector<std::int64_t>*>(sqlite3_value_pointer(argv[0], kKeptRowsType));
    const std::int64_t rowid = sqlite3_value_int64(argv[1]);
    sqlite3_result_int(ctx, kept && std::binary_search(kept->begin(), kept->end(), rowid));
}

// The rows by the three-step form; nothing when the result might differ from
// the single statement's (see kRankedIdsQuery).
std::optional<std::vector<ContentRow>> ranked_rows_in_steps(sqlite3* conn, const std::string& expr,
                                                            std::uint64_t base_depth) {
    // 1. The best rows and their ranks.
    db::Stmt ranked = db::prepare(conn, kRankedIdsQuery);
    if (!ranked || !ranked.bind(1, std::string_view(expr))) return std::nullopt;
    struct Kept {
        std::int64_t id;
        std::optional<double> rank;
    };
    std::vector<Kept> kept;
    int rc;
    while ((rc = ranked.step()) == SQLITE_ROW) {
        const auto id = db::column_int(ranked.get(), 0);
        if (!id) return std::nullopt;
        kept.push_back({*id, db::column_real(ranked.get(), 1)});
    }
    if (rc != SQLITE_DONE) return std::nullopt;
    if (kept.empty()) return std::vector<ContentRow>();

    // 2. Their snippets (absent: NULL; unreadable: the row is skipped).
    std::vector<std::int64_t> ids;
    for (const Kept& k : kept) ids.push_back(k.id);
    std::sort(ids.begin(), ids.end());
    if (sqlite3_create_function_v2(conn, "nalvo_kept_row", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
                                   kept_row_function, nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::nullopt;
    db::Stmt snippets = db::prepare(conn, kKeptSnippetsQuery);
    if (!snippets || !snippets.bind(1, std::string_view(expr)) ||
        sqlite3_bind_pointer(snippets.get(), 2, &ids, kKeptRowsType, nullptr) != SQLITE_OK)
        return std::nullopt;
    std::unordered_map<std::int64_t, ContentRow> by_id;
    while ((rc = snippets.step()) == SQLITE_ROW) {
        const auto id = db::column_int(snippets.get(), 0);
        if (!id) return std::nullopt;
        ContentRow r;
        r.rank = 0.0;
        // The rank column is read in step 1; here only the snippet (column 1).
        const bool snippet_null = sqlite3_column_type(snippets.get(), 1) == SQLITE_NULL;
        const auto snippet = snippet_null ? std::nullopt : db::column_text(snippets.get(), 1);
        if (!snippet_null && !snippet) continue;  // unreadable: the row is left out
        if (snippet && snippet->find("\xC2\xAB") != std::string_view::npos) r.snippet = flatten_snippet(*snippet);
        by_id.emplace(*id, std::move(r));
    }
    if (rc != SQLITE_DONE) return std::nullopt;

    // 3. The files' rows, in rank order.
    db::Stmt file = db::prepare(conn, kFileRowQuery);
    if (!file) return std::nullopt;
    std::vector<ContentRow> rows;
    rows.reserve(kept.size());
    for (const Kept& k : kept) {
        file.reset();
        if (!file.bind(1, k.id)) return std::nullopt;
        if (file.step() != SQLITE_ROW) return std::nullopt;  // no file row, or a failing step
        const auto it = by_id.find(k.id);
        if (!k.rank || it == by_id.end()) continue;  // an unreadable column
        ContentRow r = std::move(it->second);
        by_id.erase(it);
        r.rank = *k.rank;
        if (read_file_columns(file.get(), 0, base_depth, r)) rows.push_back(std::move(r));
    }
    return rows;
}

}  // namespace

std::optional<ContentRow> next_content_hit(db::Stmt& stmt, std::uint64_t base_depth) {
    sqlite3_stmt* s = stmt.get();
    while (stmt.step() == SQLITE_ROW) {
        ContentRow r;
        if (read_file_columns(s, 0, base_depth, r) && read_rank_and_snippet(s, 7, r)) return r;
    }
    return std::nullopt;
}

ContentMap content_map_from_rows(std::vector<ContentRow> rows) {
    double min_rank = std::numeric_limits<double>::infinity();
    for (const auto& r : rows)
        if (!std::isnan(r.rank) && r.rank < min_rank) min_rank = r.rank;
    ContentMap out;
    for (auto& r : rows) {
        ContentHit hit;
        hit.score = min_rank < 0.0 ? r.rank / min_rank : 0.5;
        hit.snippet = std::move(r.snippet);
        hit.row = std::move(r.row);
        out.insert_or_assign(r.id, std::move(hit));
    }
    return out;
}

ContentMap search_content(const NameIndex& index, const std::vector<std::string>& words) {
    if (words.empty() || !index.conn) return {};
    const std::string expr = build_match_expr(words);
    {
        // One read transaction, so that the steps see one state of the index
        // while the indexer commits through its own connection.
        sqlite3* conn = index.conn.get();
        const bool own_txn = sqlite3_get_autocommit(conn) && db::exec(conn, "BEGIN").ok();
        auto rows = own_txn ? ranked_rows_in_steps(conn, expr, index.base_depth) : std::nullopt;
        if (own_txn) (void)db::exec(conn, "COMMIT");
        if (rows) return content_map_from_rows(std::move(*rows));
    }

    db::Stmt stmt = db::prepare(index.conn.get(), kContentQuery);
    if (!stmt) return {};
    if (!stmt.bind(1, std::string_view(expr))) return {};
    std::vector<ContentRow> rows;
    while (auto r = next_content_hit(stmt, index.base_depth)) rows.push_back(std::move(*r));
    return content_map_from_rows(std::move(rows));
}

}  // namespace nalvo
