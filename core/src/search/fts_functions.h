// Two FTS5 auxiliary functions of our own that give what built-in ones give,
// bit for bit and byte for byte, at a fraction of the cost:
//
// nalvo_rank(fts, sz, input), the content query's rank bm25(fts, 4.0, 1.0),
// for statements that split one query's rows by rowid range.
//
// bm25 needs three things that are the whole table's: the number of rows, their
// mean length in tokens and, for each phrase of the query, the number of rows
// holding it. The built-in function counts the last by reading every row of
// each phrase again in every statement, and looks up each row's length through
// a statement of its own. Here the phrase counts are counted once per range and
// summed (rank_phrase_rows), and handed to every part's statement, and each
// row's length comes from the same statement, joined to the full-text table's
// table of row sizes.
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

namespace nalvo {

// The ranked statement of one rowid range: ?1 the MATCH text, ?2 and ?3 the
// range, ?4 the phrase counts (bind_rank_input); the 300 best rows as rowid,
// rank, in rank order (equal ranks in rowid order).
extern const char* const kOwnRankedRangeQuery;

// What the rank function reads for one statement: each phrase's number of rows
// in the whole table, in the order of the query's phrases. The function keeps
// the figures that it derives from them here, so one input serves one
// statement at a time.
struct RankInput {
    std::vector<std::int64_t> phrase_rows;
    bool ready = false;  // set by the function once it has derived the rest
    std::vector<double> idf;
    double mean_tokens = 0.0;
};

// Prepares sql, which may call the functions above, on conn, first making
// them known to conn when they are not yet; null when it cannot be prepared.
sqlite3_stmt* prepare_with_own_functions(sqlite3* conn, const char* sql);

// Binds input (which must outlive the statement's steps) as parameter i.
bool bind_rank_input(sqlite3_stmt* stmt, int i, RankInput* input);

// The number of rows in [lo, hi] that hold the phrase that phrase_expr (a MATCH
// text of one phrase) stands for; nothing when the statement fails.
std::optional<std::int64_t> count_phrase_rows(sqlite3* conn, const std::string& phrase_expr, std::int64_t lo,
                                              std::int64_t hi);

}  // namespace nalvo
