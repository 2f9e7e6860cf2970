/*
 * Ranks full-text matches in two steps, one that reads the database and one that is plain
 * arithmetic. The statements gather a rowid range's rows and the count of rows holding a phrase,
 * and a failure gives nothing instead of a partial result. Bm25 fixes the table-wide figures once,
 * so ranking a row needs only that row's hits and tokens. Hits and phrase counts are paired by
 * index, so both must list the phrases in the same order.
 */
#include "search/fts_functions.h"

#include <cmath>
#include <string_view>

#include "db/sqlite.h"

namespace nalvo {

namespace {

// Collects the rows of one rowid range: ?1 the MATCH text, ?2 and ?3 the
// range, ?4 the RankRows; one row (holding nothing) per matching row, in rowid
// order.
constexpr const char* kRankTermsRangeQuery =
    "SELECT nalvo_rank_terms(fts, d.sz, ?4) FROM fts LEFT JOIN fts_docsize d ON d.id = fts.rowid"
    " WHERE fts MATCH ?1 AND fts.rowid BETWEEN ?2 AND ?3";

// bm25's constants.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

}  // namespace

std::optional<RankRows> collect_rank_rows(sqlite3* conn, const std::string& expr, std::int64_t lo, std::int64_t hi,
                                          const SearchStop& stop) {
    RankRows rows;
    db::Stmt s = db::prepare(conn, kRankTermsRangeQuery);
    if (!s || !s.bind(1, std::string_view(expr)) || !s.bind(2, lo) || !s.bind(3, hi) ||
        !bind_rank_rows(s.get(), 4, &rows))
        return std::nullopt;
    int rc;
    // The statement fills rows through the bound pointer, so the loop only counts steps and polls
    // stop at every 4096th row.
    for (std::size_t n = 0; (rc = s.step()) == SQLITE_ROW;)
        if (++n % 4096 == 0 && stop.requested()) return std::nullopt;
    if (rc != SQLITE_DONE) return std::nullopt;
    return rows;
}

Bm25::Bm25(std::int64_t table_rows, std::int64_t table_tokens, const std::vector<std::int64_t>& phrase_rows)
    : mean_tokens_(static_cast<double>(table_tokens) / static_cast<double>(table_rows)) {
    for (const std::int64_t n : phrase_rows) {
        double idf = std::log((static_cast<double>(table_rows - n) + 0.5) / (static_cast<double>(n) + 0.5));
        // With 10 rows of which 5 hold the phrase, ln(5.5 / 5.5) is 0 and becomes 1e-6, so a
        // common phrase still counts slightly.
        if (idf <= 0.0) idf = 1e-6;
        idf_.push_back(idf);
    }
}

double Bm25::rank(const double* hits, std::int64_t tokens) const {
    const double d = static_cast<double>(tokens);
    double score = 0.0;
    for (std::size_t i = 0; i < idf_.size(); ++i) {
        const double num = hits[i] * (kK1 + 1.0);
        // In a row of mean length, 1 weighed hit gives 2.2 / 2.2 = 1 and 4 give 8.8 / 5.2, about
        // 1.69.
        const double den = hits[i] + kK1 * (1 - kB + kB * d / mean_tokens_);
        score += idf_[i] * (num / den);
    }
    return -1.0 * score;
}

std::optional<std::int64_t> count_phrase_rows(sqlite3* conn, const std::string& phrase_expr) {
    db::Stmt s = db::prepare(conn, "SELECT count(*) FROM fts WHERE fts MATCH ?1");
    if (!s || !s.bind(1, std::string_view(phrase_expr)) || s.step() != SQLITE_ROW) return std::nullopt;
    return db::column_int(s.get(), 0);
}

}  // namespace nalvo
