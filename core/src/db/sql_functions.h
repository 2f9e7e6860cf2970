// The SQL functions of the index's own, which the content query's statements
// call: nalvo_rank_terms (db/fts_rank_terms.h) and nalvo_snippet
// (db/fts_snippet.h), FTS5 auxiliary functions that give what bm25() and
// snippet() give, bit for bit and byte for byte, at a fraction of the cost;
// and nalvo_kept_row(ids, rowid), whether rowid is one of a sorted list of
// ids bound to the statement. Every connection that runs those statements
// gets them when it is opened (open_index_db, and the read snapshot's helper
// connections).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <vector>

#include "base/result.h"

namespace nalvo {

// Adds the three functions to conn, once, right after it is opened. The
// error: "cannot add the search functions: " and SQLite's message.
VoidResult add_sql_functions(sqlite3* conn);

// Binds the sorted ids (which must outlive the statement's steps) as parameter
// i, for nalvo_kept_row(?i, rowid): whether rowid is one of them.
bool bind_kept_rows(sqlite3_stmt* stmt, int i, const std::vector<std::int64_t>* ids);

}  // namespace nalvo
