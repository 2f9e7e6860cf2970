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

std::optional<ContentRow> next_content_hit(db::Stmt& stmt, std::uint64_t base_depth) {
    sqlite3_stmt* s = stmt.get();
    while (stmt.step() == SQLITE_ROW) {
        const auto id = db::column_int(s, 0);
        const auto path = db::column_text(s, 1);
        const auto name = db::column_text(s, 2);
        const auto is_dir = db::column_int(s, 3);
        const auto mtime = db::column_real(s, 4);
        const auto opens = db::column_int(s, 5);
        const auto last_opened = db::column_real(s, 6);
        const auto rank = db::column_real(s, 7);
        const bool snippet_null = sqlite3_column_type(s, 8) == SQLITE_NULL;
        const auto snippet = snippet_null ? std::nullopt : db::column_text(s, 8);
        if (!id || !path || !name || !is_dir || !mtime || !opens || !last_opened || !rank ||
            (!snippet_null && !snippet))
            continue;
        ContentRow r;
        r.id = *id;
        r.rank = *rank;
        if (snippet && snippet->find("\xC2\xAB") != std::string_view::npos) r.snippet = flatten_snippet(*snippet);
        r.row.path = std::string(*path);
        r.row.name = std::string(*name);
        r.row.mtime = *mtime;
        r.row.opens = *opens;
        r.row.last_opened = *last_opened;
        r.row.depth = depth_below(*path, base_depth);
        r.row.is_dir = *is_dir != 0;
        return r;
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
    db::Stmt stmt = db::prepare(index.conn.get(), kContentQuery);
    if (!stmt) return {};
    const std::string expr = build_match_expr(words);
    if (!stmt.bind(1, std::string_view(expr))) return {};

    std::vector<ContentRow> rows;
    while (auto r = next_content_hit(stmt, index.base_depth)) rows.push_back(std::move(*r));
    return content_map_from_rows(std::move(rows));
}

}  // namespace nalvo
