// The index database: one SQLite file holding the table `files` (one row per
// indexed file or folder), the FTS5 table `fts` (its searchable text, rowid =
// files.id) and the fts5vocab table `vocab` (the terms of `fts`). The program's
// connections are opened through open_index_db, which makes the folder and the
// schema, except the read snapshot's helper connections and the WAL checkpoint
// connection, which open the file that it made.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "db/sqlite.h"

namespace nalvo {

// The stored form of one indexed file or folder: its `files` row together with
// the `fts` row whose rowid equals `id`.
struct FileRow {
    std::int64_t id = 0;
    std::string path;
    std::string name;
    std::string ext;
    std::int64_t size = 0;
    double mtime = 0.0;
    bool is_dir = false;
    bool has_content = false;
    std::int64_t opens = 0;
    std::optional<double> last_opened;
    std::string name_tokens;
    std::string content;
};

// The connection settings and schema batch, exactly as they are run.
extern const char* const kSchemaBatch;

// How long a connection to the index waits on a locked database before a
// statement fails as busy: 5 s unless changed (tests shorten it). Any thread;
// connections opened afterwards take the new value.
void set_index_busy_timeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds index_busy_timeout();

// Opens (creating when missing) the index database at path: parent folders are
// created, the connection waits up to the busy timeout on a locked database,
// uses write-ahead logging and synchronous=NORMAL, the schema exists, and the
// connection has the index's own SQL functions (db/sql_functions.h). The error
// text is SQLite's message (followed by ": " and the path when the file itself
// cannot be opened; after "cannot add the search functions: " when those could
// not be added).
Result<db::Conn> open_index_db(const std::string& path);

}  // namespace nalvo
