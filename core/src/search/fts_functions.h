// The content query's rank from the index's own nalvo_rank_terms
// (db/fts_rank_terms.h): the rows of one rowid range collected through it, the
// rows of the whole table that hold a phrase counted once, and Bm25, which
// gives from those what bm25(fts, 4.0, 1.0) gives, bit for bit. The built-in
// function counts a phrase's rows by reading every row of each phrase again in
// every statement; here they are counted once (for a query of one phrase they
// are the rows that the parts collect). Called on the thread that owns conn.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/fts_rank_terms.h"
#include "search/search_stop.h"

namespace nalvo {

// bm25(fts, 4.0, 1.0) from what RankRows holds:
//   rank = -1 * sum over phrases of idf * f * (k1 + 1) / (f + k1 * (1 - b + b * D / avgdl))
// with k1 = 1.2 and b = 0.75; f: the phrase's weighed hits in the row; D: the
// row's tokens; avgdl: the table's tokens per row; idf: ln((N - n + 0.5) /
// (n + 0.5)) for N rows of which n hold the phrase, 1e-6 where that is not
// above 0 (a phrase in more than half the rows).
class Bm25 {
public:
    Bm25(std::int64_t table_rows, std::int64_t table_tokens, const std::vector<std::int64_t>& phrase_rows);
    // The rank of a row with these weighed hits (one per phrase) and tokens.
    double rank(const double* hits, std::int64_t tokens) const;

private:
    std::vector<double> idf_;
    double mean_tokens_;
};

// The rows of [lo, hi] that expr (a MATCH text) matches, collected through
// kRankTermsRangeQuery on conn; nothing when the statement fails or stop is
// requested while it runs.
std::optional<RankRows> collect_rank_rows(sqlite3* conn, const std::string& expr, std::int64_t lo, std::int64_t hi,
                                          const SearchStop& stop = {});

// The number of rows of the whole table that hold the phrase that phrase_expr
// (a MATCH text of one phrase) stands for; nothing when the statement fails.
std::optional<std::int64_t> count_phrase_rows(sqlite3* conn, const std::string& phrase_expr);

}  // namespace nalvo
