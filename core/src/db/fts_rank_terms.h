// nalvo_rank_terms(fts, sz, rows), an FTS5 auxiliary function of the index's
// own (db/sql_functions.h adds it to each connection): it collects for each
// matching row what its rank, bm25(fts, 4.0, 1.0), depends on, so that the
// content query can rank the rows of one query split by rowid range over
// several connections (search/fts_functions.h works the rank out). bm25 also
// needs three things that are the whole table's: the number of rows, their
// mean length in tokens and, for each phrase of the query, the number of rows
// holding it; the function reads the first two, the content query counts the
// third once. Each row's length comes from the same statement, joined to the
// full-text table's table of row sizes, in place of a statement of its own.
// Called by SQLite on the thread that steps the statement.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nalvo {

// The function's SQL name.
inline constexpr const char* kRankTermsFunction = "nalvo_rank_terms";

// What nalvo_rank_terms collects: the matching rows in the order of the
// statement and, for each, its tokens and the hits of each of the query's
// phrases, each hit weighing its column's weight (a name token four times a
// word of the text); and the whole table's rows and tokens.
struct RankRows {
    std::size_t phrases = 0;
    std::int64_t table_rows = 0;
    std::int64_t table_tokens = 0;
    std::vector<std::int64_t> ids;
    std::vector<std::int64_t> tokens;
    std::vector<double> hits;  // phrases per row, row after row
};

// Binds rows (which must outlive the statement's steps) as parameter i, the
// function's third argument.
bool bind_rank_rows(sqlite3_stmt* stmt, int i, RankRows* rows);

// The function itself: appends the current row to the RankRows bound as its
// third argument, its tokens from sz (its entry in the size table; when that
// is missing or not as expected, FTS5 is asked). Its result is null.
void rank_terms_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                         sqlite3_value** argv);

}  // namespace nalvo
