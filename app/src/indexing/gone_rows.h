// The rows that a gone path takes with it: its own row and the row of every
// entry below it, found through the index on `files.path`. The stored paths
// are valid UTF-8 (the writer converts them lossily), so a path lies below p
// exactly when its text begins with p + "/", and in the byte order of the
// column those texts are the range from p + "/" up to (not including) p + "0",
// '0' being the byte after '/'. That range and the path itself give the same
// rows as comparing the first characters of every path with p + "/", without
// reading the whole table for each gone path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

namespace nalvo {

// The bounds of the stored paths below a path (not the path itself): its text
// followed by "/", and its text followed by "0", which no path below reaches.
struct BelowRange {
    explicit BelowRange(std::string_view path_text);
    std::string first;
    std::string past;
};

// The rows below a path, with what comparing them with the disk needs:
// ?1 and ?2 the bounds of its BelowRange.
inline constexpr const char* kRowsBelowSql =
    "SELECT id, path, mtime, size FROM files WHERE path >= ?1 AND path < ?2";

// Used by the thread that owns the connection; the statement lives as long as
// this object, which must not outlive db.
class GoneRowsQuery {
public:
    // ?1 the path's text, ?2 the text followed by "/", ?3 the text followed by "0".
    static constexpr const char* kSql =
        "SELECT id FROM files WHERE path = ?1 UNION ALL SELECT id FROM files WHERE path >= ?2 AND path < ?3";

    explicit GoneRowsQuery(sqlite3* db);

    // The ids of path_text's own row and of the rows below it, in index order;
    // none when the statement could not be prepared or run (a row that cannot
    // be read is passed over, a failing step ends the ids).
    std::vector<std::int64_t> ids(std::string_view path_text);

private:
    db::Stmt stmt_;
};

}  // namespace nalvo
