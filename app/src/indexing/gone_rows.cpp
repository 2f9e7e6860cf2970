/*
 * Binds a path and its two range bounds to one prepared statement, which is reset after each
 * lookup so that the next path can reuse it.
 */
#include "indexing/gone_rows.h"

#include <string>

namespace nalvo {

GoneRowsQuery::GoneRowsQuery(sqlite3* db)
    : stmt_(db::prepare(db, kSql)) {}

// For "/a/b" the bounds are "/a/b/" and "/a/b0": "/a/b/c" lies between them, "/a/bc" does not.
BelowRange::BelowRange(std::string_view path_text)
    : first(std::string(path_text) + '/'), past(std::string(path_text) + static_cast<char>('/' + 1)) {}

std::vector<std::int64_t> GoneRowsQuery::ids(std::string_view path_text) {
    std::vector<std::int64_t> out;
    if (!stmt_) return out;
    const BelowRange below(path_text);
    stmt_.bind(1, path_text);
    stmt_.bind(2, std::string_view(below.first));
    stmt_.bind(3, std::string_view(below.past));
    while (stmt_.step() == SQLITE_ROW)
        if (const auto id = db::column_int(stmt_.get(), 0)) out.push_back(*id);
    stmt_.reset();
    return out;
}

}  // namespace nalvo
