/*
 * Stores one path in the index as a row in files and a row in fts that share one id. The upsert
 * comes first because its id keys the delete and insert in fts. An empty name or a failed
 * statement makes the result false, and a failed statement also prints the SQLite error.
 */
#include <cstdio>

#include "extract/index_writer.h"
#include "text/name_rules.h"
#include "text/path.h"
#include "text/unicode.h"

namespace nalvo {

bool index_file(IndexContext& ctx, const std::string& path, const FileMeta& meta) {
    const std::string name = text::to_valid_utf8(text::path_file_name(path));
    if (name.empty()) return false;
    std::string ext;
    if (name != "..") {
        const auto dot = name.rfind('.');
        // A leading dot starts no extension: ".profile" gives none, while "a.tar.GZ" gives "gz".
        if (dot != std::string::npos && dot != 0) ext = text::to_lower(name.substr(dot + 1));
    }
    const bool is_dir = (meta.attributes & FILE_ATTRIBUTE_DIRECTORY) && !is_link(meta);
    std::string tokens = name + " ";
    bool first = true;
    for (const auto& t : tokenize_name(name)) {
        if (!first) tokens += ' ';
        tokens += t;
        first = false;
    }
    const std::string p = text::to_valid_utf8(path);
    sqlite3* db = ctx.conn.get();
    const auto fail = [&] {
        std::fprintf(stderr, "Nalvo: could not index %s: %s\n", p.c_str(), db::last_error(db).c_str());
        return false;
    };
    // A known path keeps its id on conflict, so its fts row can be found again; RETURNING yields
    // the id in both cases.
    db::Stmt up = db::prepare(db,
                              "\n    INSERT INTO files(path, name, ext, size, mtime, is_dir, has_content)\n"
                              "    VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)\n"
                              "    ON CONFLICT(path) DO UPDATE SET\n"
                              "        name = excluded.name, ext = excluded.ext, size = excluded.size,\n"
                              "        mtime = excluded.mtime, is_dir = excluded.is_dir, has_content = excluded.has_content\n"
                              "    RETURNING id");
    if (!up) return fail();
    up.bind(1, std::string_view(p));
    up.bind(2, std::string_view(name));
    up.bind(3, std::string_view(ext));
    up.bind(4, static_cast<std::int64_t>(meta.size));
    up.bind(5, filetime_to_unix_seconds(meta.last_write));
    up.bind(6, static_cast<std::int64_t>(is_dir));
    up.bind(7, static_cast<std::int64_t>(0));
    if (up.step() != SQLITE_ROW) return fail();
    const std::int64_t id = sqlite3_column_int64(up.get(), 0);
    // The upsert has returned its row but not reached SQLITE_DONE, so it is dropped before the
    // next statements run.
    up = db::Stmt();
    db::Stmt del = db::prepare(db, "DELETE FROM fts WHERE rowid = ?1");
    // The comma binds the id before stepping. A new path deletes nothing and still ends in
    // SQLITE_DONE.
    if (!del || (del.bind(1, id), del.step()) != SQLITE_DONE) return fail();
    db::Stmt ins = db::prepare(db, "INSERT INTO fts(rowid, name_tokens, content) VALUES (?1, ?2, ?3)");
    if (!ins) return fail();
    ins.bind(1, id);
    ins.bind(2, std::string_view(tokens));
    ins.bind(3, std::string_view(""));
    if (ins.step() != SQLITE_DONE) return fail();
    return true;
}

}  // namespace nalvo
