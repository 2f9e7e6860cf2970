// Two FTS5 auxiliary functions of our own, for the content query's
// statements that split one query's rows by rowid range, with what they need to
// give what built-in functions give, bit for bit and byte for byte, at a
// fraction of the cost.
//
// nalvo_rank_terms(fts, sz, rows) collects for each row what its rank,
// bm25(fts, 4.0, 1.0), depends on; Bm25 then gives the rank. bm25 also needs
// three things that are the whole table's: the number of rows, their mean
// length in tokens and, for each phrase of the query, the number of rows
// holding it. The built-in function counts the last by reading every row of
// each phrase again in every statement, and looks up each row's length through
// a statement of its own. Here a phrase's rows are counted once (for a query
// of one phrase they are the rows that the parts collect), and each row's
// length comes from the same statement, joined to the full-text table's table
// of row sizes.
//
// nalvo_snippet(fts, column, open, close, ellipsis, tokens), the text of
// snippet() with the same arguments. The built-in function weighs every hit's
// window against every other hit of the row, which takes a tenth of a second
// for a common word in a long document; this one takes time in proportion to
// the hits, and reads the text only as far as the fragment that it shows.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "search/search_stop.h"

namespace nalvo {

// What nalvo_rank_terms collects: the matching rows in the order of the
// statement and, for each, its tokens and the hits of each of the query's
// phrases, each hit weighing its column's weight; and the whole table's rows
// and tokens.
struct RankRows {
    std::size_t phrases = 0;
    std::int64_t table_rows = 0;
    std::int64_t table_tokens = 0;
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> tokens;
    std::vector<double> hits;  // phrases per row, row after row
};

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

// Prepares sql, which may call the functions above and nalvo_kept_row, on
// conn, first making them known to conn when they are not yet; null when it
// cannot be prepared.
sqlite3_stmt* prepare_with_own_functions(sqlite3* conn, const char* sql);

// The rows of [lo, hi] that expr (a MATCH text) matches, collected through
// kRankTermsRangeQuery on conn; nothing when the statement fails or stop is
// requested while it runs.
std::optional<RankRows> collect_rank_rows(sqlite3* conn, const std::string& expr, std::int64_t lo, std::int64_t hi,
                                          const SearchStop& stop = {});

// The number of rows of the whole table that hold the phrase that phrase_expr
// (a MATCH text of one phrase) stands for; nothing when the statement fails.
std::optional<std::int64_t> count_phrase_rows(sqlite3* conn, const std::string& phrase_expr);

// Binds the sorted ids (which must outlive the statement's steps) as parameter
// i, for nalvo_kept_row(?i, rowid): whether rowid is one of them.
bool bind_kept_rows(sqlite3_stmt* stmt, int i, const std::vector<std::int64_t>* ids);

}  // namespace nalvo
