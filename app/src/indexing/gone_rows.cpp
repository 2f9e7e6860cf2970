/*
 * Answers each lookup with one prepared statement: it binds three texts, gathers the ids, then
 * resets for the next path.
 */
#include "indexing/gone_rows.h"

#include <string>

namespace nalvo {

GoneRowsQuery::GoneRowsQuery(sqlite3* db)
    : stmt_(db::prepare(db, kSql)) {}

std::vector<std::int64_t> GoneRowsQuery::ids(std::string_view path_text) {
    std::vector<std::int64_t> out;
    if (!stmt_) return out;
    const std::string first = std::string(path_text) + '/';
    // For "a/b" the bounds are "a/b/" and "a/b0": "a/b/c" lies between them, "a/bc" does not.
    const std::string past = std::string(path_text) + static_cast<char>('/' + 1);
    stmt_.bind(1, path_text);
    stmt_.bind(2, std::string_view(first));
    stmt_.bind(3, std::string_view(past));
    while (stmt_.step() == SQLITE_ROW)
        if (const auto id = db::column_int(stmt_.get(), 0)) out.push_back(*id);
    stmt_.reset();
    return out;
}

}  // namespace nalvo
