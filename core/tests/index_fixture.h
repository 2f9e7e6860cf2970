// An index database in a temporary folder with the name index that reads
// it, and rows added as the writer stores them, for the search tests that
// read through SQLite.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "db/index_db.h"
#include "search/name_index.h"
#include "test_support.h"
#include "text/name_rules.h"

namespace nalvo::testing {

struct Db {
    TempDir tmp;
    NameIndex index;
    // base_depth: the components of the profile folder, 3 for /home/ann.
    explicit Db(std::uint64_t base_depth = 3) {
        auto c = open_index_db(tmp.file("index.sqlite"));
        EXPECT_TRUE(c.ok());
        index.conn = std::move(c.value());
        index.base_depth = base_depth;
    }
    sqlite3* db() { return index.conn.get(); }

    // A file row and its fts row, as the writer stores them.
    std::int64_t add(const std::string& name, const std::string& content, double mtime = 100.0,
                     std::int64_t wanted_id = 0) {
        std::string tokens = name;
        for (const auto& t : tokenize_name(name)) tokens += " " + t;
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(
            db(), "INSERT INTO files(id, path, name, ext, size, mtime) VALUES(nullif(?4, 0), ?1, ?2, '', 0, ?3)", -1,
            &s, nullptr);
        sqlite3_bind_int64(s, 4, wanted_id);
        const std::string path = "/home/ann/Documents/" + name;
        sqlite3_bind_text(s, 1, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(s, 3, mtime);
        EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
        sqlite3_finalize(s);
        const std::int64_t id = sqlite3_last_insert_rowid(db());
        sqlite3_prepare_v2(db(), "INSERT INTO fts(rowid, name_tokens, content) VALUES(?1, ?2, ?3)", -1, &s, nullptr);
        sqlite3_bind_int64(s, 1, id);
        sqlite3_bind_text(s, 2, tokens.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 3, content.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
        sqlite3_finalize(s);
        return id;
    }
};

}  // namespace nalvo::testing
