/*
 * Checks that recording an open raises the count and sets the time both in the database row and in
 * the loaded index entry. Each test inserts its row before loading the index, since the entry is
 * looked up by id afterwards.
 */
#include <gtest/gtest.h>

#include "db/index_db.h"
#include "search/record_open.h"
#include "test_support.h"

using namespace nalvo;
using nalvo::testing::exec_ok;
using nalvo::testing::query_text;
using nalvo::testing::TempDir;

TEST(RecordOpen, CountsInTheDatabaseAndInTheEntry) {
    TempDir tmp;
    NameIndex index;
    index.conn = std::move(open_index_db(tmp.file("index.sqlite")).value());
    exec_ok(index.conn.get(), "INSERT INTO files(id, path, name, mtime, opens) VALUES (4, '/h/a.txt', 'a.txt', 1.0, 2)");
    load_name_index(index);

    // The .25 fraction is exact in binary, so both the text and the double can be compared for
    // equality.
    record_open(index, 4, 1700000000.25);
    EXPECT_EQ(query_text(index.conn.get(), "SELECT opens || ' ' || last_opened FROM files WHERE id = 4"),
              "3 1700000000.25");
    EXPECT_EQ(index.find(4)->opens, 3);
    EXPECT_EQ(index.find(4)->last_opened, 1700000000.25);

    // Unknown ids (a negative one too) change nothing anywhere.
    record_open(index, -1, 5.0);
    record_open(index, 99, 5.0);
    EXPECT_EQ(query_text(index.conn.get(), "SELECT sum(opens) FROM files"), "3");
    EXPECT_EQ(index.find(4)->opens, 3);
}

TEST(RecordOpen, UpdatesTheEntryWhenTheStatementFails) {
    TempDir tmp;
    NameIndex index;
    index.conn = std::move(open_index_db(tmp.file("index.sqlite")).value());
    exec_ok(index.conn.get(), "INSERT INTO files(id, path, name, mtime) VALUES (1, '/h/a', 'a', 1.0)");
    load_name_index(index);
    // Dropped after loading, so the entry exists in memory while the update has no table to write
    // to.
    exec_ok(index.conn.get(), "DROP TABLE files");
    record_open(index, 1, 42.0);
    EXPECT_EQ(index.find(1)->opens, 1);
    EXPECT_EQ(index.find(1)->last_opened, 42.0);
}
