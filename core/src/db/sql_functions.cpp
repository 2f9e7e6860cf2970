/*
 * Registers three SQL functions on a connection and implements the row filter among them.
 * add_sql_functions obtains FTS5's interface through a query, adds two auxiliary functions with
 * it, then the plain scalar one. bind_kept_rows hands a statement the id list that this scalar
 * function searches.
 */
#include "db/sql_functions.h"

#include <algorithm>
#include <string>

#include "db/fts_rank_terms.h"
#include "db/fts_snippet.h"
#include "db/sqlite.h"

namespace nalvo {

namespace {

constexpr const char* kKeptRowFunction = "nalvo_kept_row";
constexpr const char* kKeptRowsType = "nalvo-kept-rows";

// nalvo_kept_row(ids, rowid): whether rowid is in the sorted id list bound as ids.
void kept_row_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    // A value bound without this exact type name comes back as null, and the row then counts as
    // not kept.
    const auto* kept = static_cast<const std::vector<std::int64_t>*>(sqlite3_value_pointer(argv[0], kKeptRowsType));
    const std::int64_t rowid = sqlite3_value_int64(argv[1]);
    sqlite3_result_int(ctx, kept && std::binary_search(kept->begin(), kept->end(), rowid));
}

// FTS5's interface for adding auxiliary functions to conn; null when conn has none.
fts5_api* fts5_of(sqlite3* conn) {
    fts5_api* api = nullptr;
    db::Stmt s = db::prepare(conn, "SELECT fts5(?1)");
    // The statement carries the address of api; stepping it makes FTS5 store its interface there.
    if (!s || sqlite3_bind_pointer(s.get(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr) != SQLITE_OK)
        return nullptr;
    (void)s.step();
    return api;
}

}  // namespace

VoidResult add_sql_functions(sqlite3* conn) {
    const std::string prefix = "cannot add the search functions: ";
    fts5_api* api = fts5_of(conn);
    if (!api) return Error{prefix + db::last_error(conn)};  // no FTS5 in this SQLite
    int rc = api->xCreateFunction(api, kRankTermsFunction, nullptr, rank_terms_function, nullptr);
    if (rc == SQLITE_OK) rc = api->xCreateFunction(api, kSnippetFunction, nullptr, snippet_function, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_create_function_v2(conn, kKeptRowFunction, 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
                                        kept_row_function, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return Error{prefix + sqlite3_errstr(rc)};
    return ok_result();
}

bool bind_kept_rows(sqlite3_stmt* stmt, int i, const std::vector<std::int64_t>* ids) {
    // No destructor is passed, so the list stays the caller's; the cast only fits the parameter
    // type, as the function reads it as const.
    return sqlite3_bind_pointer(stmt, i, const_cast<std::vector<std::int64_t>*>(ids), kKeptRowsType, nullptr) ==
           SQLITE_OK;
}

}  // namespace nalvo
