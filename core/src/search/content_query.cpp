#include "search/content_query.h"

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

// The same ranking in two steps, which SQLite runs much faster when many files
// match (a short prefix): the 300 best full-text rows with rank and snippet
// from `fts` alone, then the `files` row of each of those. The single
// statement joins and reads every matching file's row before it sorts; here
// only the kept rows are read. The rows, their order and their columns are
// those of kContentQuery whenever every kept full-text row has its file row;
// when one has none (a pair left half-deleted by a failed write), or when a
// step fails, search_content runs kContentQuery itself.
const char* const kRankedTextQuery =
    "SELECT rowid, bm25(fts, 4.0, 1.0) AS rank, snippet(fts, 1, '\xC2\xAB', '\xC2\xBB', '\xE2\x80\xA6', 16)"
    " FROM fts WHERE fts MATCH ?1 ORDER BY rank LIMIT 300";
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

// The rows by the two-step form; nothing when the result might differ from the
// single statement's (see kRankedTextQuery).
std::optional<std::vector<ContentRow>> ranked_rows_in_two_steps(sqlite3* conn, const std::string& expr,
                                                                std::uint64_t base_depth) {
    db::Stmt ranked = db::prepare(conn, kRankedTextQuery);
    db::Stmt file = db::prepare(conn, kFileRowQuery);
    if (!ranked || !file || !ranked.bind(1, std::string_view(expr))) return std::nullopt;
    std::vector<ContentRow> rows;
    int rc;
    while ((rc = ranked.step()) == SQLITE_ROW) {
        ContentRow r;
        const auto id = db::column_int(ranked.get(), 0);
        if (!id) return std::nullopt;  // a rowid is always an integer; be safe
        const bool readable = read_rank_and_snippet(ranked.get(), 1, r);
        file.reset();
        if (!file.bind(1, *id)) return std::nullopt;
        const int frc = file.step();
        if (frc != SQLITE_ROW) return std::nullopt;  // no file row, or a failing step
        if (readable && read_file_columns(file.get(), 0, base_depth, r)) rows.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) return std::nullopt;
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
    if (auto rows = ranked_rows_in_two_steps(index.conn.get(), expr, index.base_depth))
        return content_map_from_rows(std::move(*rows));

    db::Stmt stmt = db::prepare(index.conn.get(), kContentQuery);
    if (!stmt) return {};
    if (!stmt.bind(1, std::string_view(expr))) return {};
    std::vector<ContentRow> rows;
    while (auto r = next_content_hit(stmt, index.base_depth)) rows.push_back(std::move(*r));
    return content_map_from_rows(std::move(rows));
}

}  // namespace nalvo
