#include "search/content_query.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "db/sql_functions.h"
#include "search/fts_functions.h"
#include "text/unicode.h"

namespace nalvo {

const char* const kContentQuery =
    "SELECT f.id, f.path, f.name, f.is_dir, f.mtime, f.opens, coalesce(f.last_opened, 0),\n"
    "                          bm25(fts, 4.0, 1.0) AS rank,\n"
    "                          snippet(fts, 1, '\xC2\xAB', '\xC2\xBB', '\xE2\x80\xA6', 16)\n"
    "                   FROM fts JOIN files f ON f.id = fts.rowid\n"
    "                   WHERE fts MATCH ?1\n"
    "                   ORDER BY rank\n"
    "                   LIMIT 300";

// The fast form of the same hits, in steps on one read snapshot. First the 300
// best full-text rows by rank (ranked_rows): the matching rows are collected by
// rowid range over the snapshot's connections, ranked in the program with
// bm25's formula (fts_functions.h, the same number bit for bit) and kept in the
// single statement's order (rank ascending, NULL first; equal ranks in rowid
// order, the order in which the full-text table yields its rows). Then the kept
// files' rows, in that order (ranked_file_rows). Last, once the caller knows
// which hits a reply shows: their snippets (kept_snippets), by the match run
// again over those rows only (FTS5 builds snippets only inside a full-text
// query), with our own snippet function, which gives snippet()'s text. The
// rows, their order and their columns are those of kContentQuery whenever every
// kept full-text row has its file row; when one has none (a pair left
// half-deleted by a failed write), or when a step fails, the joined statement
// itself runs. One difference remains possible: the joined statement leaves out a row
// whose snippet cannot be read as text, and the fast form learns of that only
// for the rows it builds snippets for (the caller then runs the joined
// statement); a snippet can be unreadable only where `fts` holds text that is
// not UTF-8, which the writer never stores.
const char* const kKeptSnippetsQuery =
    "SELECT rowid, nalvo_snippet(fts, 1, '\xC2\xAB', '\xC2\xBB', '\xE2\x80\xA6', 16)"
    " FROM fts WHERE fts MATCH ?1 AND rowid BETWEEN ?3 AND ?4 AND nalvo_kept_row(?2, rowid)";
const char* const kFileRowQuery =
    "SELECT id, path, name, is_dir, mtime, opens, coalesce(last_opened, 0) FROM files WHERE id = ?1";

// A row comes back when the match holds more than 1,024 rows.
const char* const kManyMatchesQuery = "SELECT rowid FROM fts WHERE fts MATCH ?1 LIMIT 1 OFFSET 1024";

constexpr std::size_t kContentLimit = 300;
constexpr std::int64_t kIdsPerPart = 512;
constexpr std::size_t kLongWordParts = 4;

// The most parts a query's work is split into over conns connections: all of
// them for short words only, at most kLongWordParts with a longer word.
std::size_t most_parts(bool short_words, std::size_t conns) {
    return short_words ? conns : std::min(conns, kLongWordParts);
}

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

// The snippet column at i as a hit shows it: flattened when it shows a match
// («), else nothing. Nothing at all when the column is neither NULL nor text.
std::optional<std::optional<std::string>> read_shown_snippet(sqlite3_stmt* s, int i) {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::optional<std::string>();
    const auto snippet = db::column_text(s, i);
    if (!snippet) return std::nullopt;
    if (snippet->find("\xC2\xAB") == std::string_view::npos) return std::optional<std::string>();
    return std::optional<std::string>(flatten_snippet(*snippet));
}

// Reads the rank and snippet columns at i and i+1; false when unreadable.
bool read_rank_and_snippet(sqlite3_stmt* s, int i, ContentRow& r) {
    const auto rank = db::column_real(s, i);
    auto snippet = read_shown_snippet(s, i + 1);
    if (!rank || !snippet) return false;
    r.rank = *rank;
    r.snippet = std::move(*snippet);
    return true;
}

struct Ranked {
    std::int64_t id;
    std::optional<double> rank;  // nothing: NULL or not a number
};

// The single statement's order: rank ascending with NULL first, equal ranks
// (-0.0 equals 0.0, as SQLite compares) by rowid.
bool ranked_before(const Ranked& a, const Ranked& b) {
    if (a.rank.has_value() != b.rank.has_value()) return !a.rank.has_value();
    if (a.rank && *a.rank < *b.rank) return true;
    if (a.rank && *b.rank < *a.rank) return false;
    return a.id < b.id;
}

// The best full-text rows and their ranks. Each part collects the rows of its
// range; for a query of several phrases each phrase's rows are counted
// meanwhile on further connections (one phrase's rows are those collected).
// The parts' rows are then ranked with those counts, the best of each part
// kept, and the best of those are the best of all.
std::optional<std::vector<Ranked>> ranked_rows(const ReadSnapshot& snap, const std::vector<std::string>& words,
                                               const std::string& expr, bool short_words, const SearchStop& stop) {
    sqlite3* main = snap.conns().front();
    const auto bounds = file_id_bounds(main);
    if (!bounds) return std::nullopt;
    const auto [lo, hi] = *bounds;
    // A part per kIdsPerPart ids at least. A query that matches few rows is
    // collected in one statement: each part would pay a statement of its own.
    // Finding that out costs a statement too, which is cheap only for words
    // that the 2- and 3-character prefix indexes serve. A longer word makes
    // every statement first find the lists of all the words that it begins,
    // in every segment of the index, whatever its range, so such a query is
    // split in at most kLongWordParts parts: each further part pays that
    // again. On real documents four parts take about the time of twelve at
    // half the processor time; two take up to twice as long.
    bool many = !short_words;
    if (short_words) {
        db::Stmt s = db::prepare(main, kManyMatchesQuery);
        if (!s || !s.bind(1, std::string_view(expr))) return std::nullopt;
        const int rc = s.step();
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::nullopt;
        many = rc == SQLITE_ROW;
    }
    const std::size_t conns = snap.conns().size();
    const std::size_t counted = words.size() > 1 ? words.size() : 0;  // phrases counted on their own
    const std::size_t free_conns = conns > counted ? conns - counted : 1;
    const auto span = static_cast<__int128>(hi) - lo + 1;
    const auto wanted =
        span > 0 && many ? static_cast<std::size_t>(std::min<__int128>(span / kIdsPerPart, 64)) : 0;
    const std::size_t most = most_parts(short_words, free_conns);
    const auto ranges = rowid_ranges(lo, hi, std::clamp<std::size_t>(wanted, 1, most));
    const std::size_t parts = ranges.size();

    // Jobs 0..parts-1 collect, the rest count a phrase; with fewer connections
    // than jobs a connection takes every conns-th job.
    std::vector<RankRows> rows(parts);
    std::vector<std::int64_t> phrase_rows(words.size(), 0);
    std::vector<char> failed(parts + counted, 0);
    const std::size_t threads = std::min(conns, parts + counted);
    snap.run(threads, [&](std::size_t t) {
        sqlite3* conn = snap.conns()[t];
        for (std::size_t job = t; job < parts + counted; job += threads) {
            if (stop.requested()) {
                failed[job] = 1;
                continue;
            }
            if (job >= parts) {
                const std::size_t i = job - parts;
                const auto n = count_phrase_rows(conn, build_match_expr({words[i]}));
                if (n) phrase_rows[i] = *n;
                else failed[job] = 1;
                continue;
            }
            auto r = collect_rank_rows(conn, expr, ranges[job].first, ranges[job].second, stop);
            if (r) rows[job] = std::move(*r);
            else failed[job] = 1;
        }
    });
    if (std::find(failed.begin(), failed.end(), 1) != failed.end()) return std::nullopt;
    const RankRows* stats = nullptr;  // a part that saw the table's figures
    std::int64_t matched = 0;
    for (const RankRows& r : rows) {
        if (!r.ids.empty()) stats = &r;
        matched += static_cast<std::int64_t>(r.ids.size());
    }
    if (!stats) return std::vector<Ranked>();
    if (!counted) phrase_rows.assign(1, matched);
    if (stats->phrases != phrase_rows.size()) return std::nullopt;
    const Bm25 bm25(stats->table_rows, stats->table_tokens, phrase_rows);

    std::vector<std::vector<Ranked>> best(parts);
    snap.run(parts, [&](std::size_t k) {
        const RankRows& r = rows[k];
        std::vector<Ranked>& out = best[k];
        out.reserve(r.ids.size());
        for (std::size_t i = 0; i < r.ids.size(); ++i) {
            const double rank = bm25.rank(&r.hits[i * r.phrases], r.tokens[i]);
            // SQLite gives a rank that is not a number as NULL.
            out.push_back({r.ids[i], std::isnan(rank) ? std::nullopt : std::optional<double>(rank)});
        }
        if (out.size() > kContentLimit) {
            std::nth_element(out.begin(), out.begin() + kContentLimit, out.end(), ranked_before);
            out.resize(kContentLimit);
        }
    });
    std::vector<Ranked> all;
    for (const auto& b : best) all.insert(all.end(), b.begin(), b.end());
    std::sort(all.begin(), all.end(), ranked_before);
    if (all.size() > kContentLimit) all.resize(kContentLimit);
    return all;
}

// The best full-text rows with their file rows; nothing when the result might
// differ from the joined statement's.
std::optional<std::vector<ContentRow>> ranked_file_rows(const ReadSnapshot& snap, const std::vector<std::string>& words,
                                                        const std::string& expr, bool short_words,
                                                        std::uint64_t base_depth, const SearchStop& stop) {
    auto kept = ranked_rows(snap, words, expr, short_words, stop);
    if (!kept) return std::nullopt;
    db::Stmt file = db::prepare(snap.conns().front(), kFileRowQuery);
    if (!file) return std::nullopt;
    std::vector<ContentRow> rows;
    rows.reserve(kept->size());
    for (const Ranked& k : *kept) {
        file.reset();
        if (!file.bind(1, k.id)) return std::nullopt;
        if (file.step() != SQLITE_ROW) return std::nullopt;  // no file row, or a failing step
        if (!k.rank) continue;                                // an unreadable column
        ContentRow r;
        r.rank = *k.rank;
        if (read_file_columns(file.get(), 0, base_depth, r)) rows.push_back(std::move(r));
    }
    return rows;
}

// The snippets of the sorted ids, split over the snapshot's connections in
// runs of neighbouring ids (at most most_parts runs). Nothing when a statement
// fails, a snippet cannot be read or an id does not come back.
std::optional<SnippetMap> kept_snippets(const ReadSnapshot& snap, const std::string& expr, bool short_words,
                                        const std::vector<std::int64_t>& ids) {
    const std::size_t groups = std::min(ids.size(), most_parts(short_words, snap.conns().size()));
    std::vector<std::vector<std::int64_t>> group_ids(groups);
    for (std::size_t g = 0; g < groups; ++g)
        group_ids[g].assign(ids.begin() + static_cast<std::ptrdiff_t>(ids.size() * g / groups),
                            ids.begin() + static_cast<std::ptrdiff_t>(ids.size() * (g + 1) / groups));
    std::vector<SnippetMap> found(groups);
    std::vector<char> failed(groups, 0);
    snap.run(groups, [&](std::size_t g) {
        sqlite3* conn = snap.conns()[g];
        const std::vector<std::int64_t>& mine = group_ids[g];
        db::Stmt s = db::prepare(conn, kKeptSnippetsQuery);
        if (!s || !s.bind(1, std::string_view(expr)) || !bind_kept_rows(s.get(), 2, &mine) || !s.bind(3, mine.front()) ||
            !s.bind(4, mine.back())) {
            failed[g] = 1;
            return;
        }
        int rc;
        while ((rc = s.step()) == SQLITE_ROW) {
            const auto id = db::column_int(s.get(), 0);
            auto shown = read_shown_snippet(s.get(), 1);
            if (!id || !shown) {
                failed[g] = 1;
                return;
            }
            found[g].insert_or_assign(*id, std::move(*shown));
        }
        if (rc != SQLITE_DONE || found[g].size() != mine.size()) failed[g] = 1;
    });
    SnippetMap out;
    for (std::size_t g = 0; g < groups; ++g) {
        if (failed[g]) return std::nullopt;
        out.merge(found[g]);
    }
    return out;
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

ContentMap search_content_plain(const NameIndex& index, const std::vector<std::string>& words) {
    if (words.empty() || !index.conn) return {};
    const std::string expr = build_match_expr(words);
    db::Stmt stmt = db::prepare(index.conn.get(), kContentQuery);
    if (!stmt) return {};
    if (!stmt.bind(1, std::string_view(expr))) return {};
    std::vector<ContentRow> rows;
    while (auto r = next_content_hit(stmt, index.base_depth)) rows.push_back(std::move(*r));
    return content_map_from_rows(std::move(rows));
}

ContentSearch::ContentSearch(const NameIndex& index, unsigned parts, SearchStop stop)
    : index_(index), stop_(stop), snap_(index.conn.get(), parts) {}

ContentSearch::~ContentSearch() = default;

ContentMap ContentSearch::hits(const std::vector<std::string>& words) {
    deferred_ = false;
    if (words.empty() || !index_.conn) return {};
    expr_ = build_match_expr(words);
    short_words_ =
        std::all_of(words.begin(), words.end(), [](const std::string& w) { return text::char_count(w) <= 3; });
    if (snap_.ok()) {
        if (auto rows = ranked_file_rows(snap_, words, expr_, short_words_, index_.base_depth, stop_)) {
            deferred_ = true;
            return content_map_from_rows(std::move(*rows));
        }
    }
    if (stop_.requested()) return {};  // overtaken: the joined statement would only take longer
    return search_content_plain(index_, words);
}

std::optional<SnippetMap> ContentSearch::snippets(std::vector<std::int64_t> ids) const {
    if (!deferred_ || stop_.requested()) return std::nullopt;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.empty()) return SnippetMap();
    return kept_snippets(snap_, expr_, short_words_, ids);
}

ContentMap search_content(const NameIndex& index, const std::vector<std::string>& words) {
    ContentSearch search(index);
    ContentMap hits = search.hits(words);
    if (!search.snippets_deferred()) return hits;
    std::vector<std::int64_t> ids;
    ids.reserve(hits.size());
    for (const auto& [id, hit] : hits) ids.push_back(id);
    auto snippets = search.snippets(std::move(ids));
    if (!snippets) return search_content_plain(index, words);
    for (auto& [id, hit] : hits) hit.snippet = std::move(snippets->at(id));
    return hits;
}

}  // namespace nalvo
