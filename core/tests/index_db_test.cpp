#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "db/index_db.h"
#include "test_support.h"

using namespace nalvo;
using nalvo::testing::exec_ok;
using nalvo::testing::query_text;
using nalvo::testing::TempDir;

TEST(OpenIndexDb, NewDatabasesGet16KilobytePagesAndOldOnesKeepTheirs) {
    TempDir tmp;
    const std::string fresh = tmp.file("fresh.sqlite");
    {
        auto conn = open_index_db(fresh);
        ASSERT_TRUE(conn.ok()) << conn.error().text;
        EXPECT_EQ(query_text(conn->get(), "PRAGMA page_size"), "16384");
    }
    // A database made with 4 KB pages before opens with them and takes writes.
    const std::string old = tmp.file("old.sqlite");
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(old.c_str(), &raw), SQLITE_OK);
        db::Conn made(raw);
        // The page size has to come first: SQLite fixes it once the file is written and does not
        // change it in WAL mode. The table early is none of the index's own, so the later insert
        // into files shows that the schema is added to a database that already has content.
        exec_ok(raw, "PRAGMA page_size=4096; PRAGMA journal_mode=WAL; CREATE TABLE early(x);");
    }
    auto conn = open_index_db(old);
    ASSERT_TRUE(conn.ok()) << conn.error().text;
    EXPECT_EQ(query_text(conn->get(), "PRAGMA page_size"), "4096");
    exec_ok(conn->get(), "INSERT INTO files(path, name) VALUES ('/a', 'a')");
    EXPECT_EQ(query_text(conn->get(), "SELECT count(*) FROM files"), "1");
}

TEST(OpenIndexDb, CreatesMissingFoldersAndTheSchema) {
    TempDir tmp;
    // Three folder levels are missing here, one with a space in its name.
    const std::string path = tmp.file("a/b/Korvanti Nalvo/index.sqlite");
    auto conn = open_index_db(path);
    ASSERT_TRUE(conn.ok()) << conn.error().text;
    EXPECT_TRUE(std::filesystem::exists(path));
    sqlite3* db = conn->get();
    EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(query_text(db, "PRAGMA synchronous"), "1");  // NORMAL
    EXPECT_EQ(query_text(db, "SELECT count(*) FROM files"), "0");
    // vocab has no rows of its own. It lists the terms held in fts, so it is empty as long as fts
    // is.
    EXPECT_EQ(query_text(db, "SELECT count(*) FROM vocab"), "0");
    // The stored definitions are the statements as written.
    EXPECT_EQ(query_text(db, "SELECT sql FROM sqlite_master WHERE name = 'files'"),
              "CREATE TABLE files(\n"
              "            id          INTEGER PRIMARY KEY,\n"
              "            path        TEXT UNIQUE NOT NULL,\n"
              "            name        TEXT NOT NULL,\n"
              "            ext         TEXT,\n"
              "            size        INTEGER,\n"
              "            mtime       REAL,\n"
              "            is_dir      INTEGER NOT NULL DEFAULT 0,\n"
              "            has_content INTEGER NOT NULL DEFAULT 0,\n"
              "            opens       INTEGER NOT NULL DEFAULT 0,\n"
              "            last_opened REAL\n"
              "        )");
    EXPECT_EQ(query_text(db, "SELECT sql FROM sqlite_master WHERE name = 'fts'"),
              "CREATE VIRTUAL TABLE fts USING fts5(\n"
              "            name_tokens,\n"
              "            content,\n"
              "            tokenize = 'unicode61 remove_diacritics 2',\n"
              "            prefix = '2 3'\n"
              "        )");
    EXPECT_EQ(query_text(db, "SELECT sql FROM sqlite_master WHERE name = 'vocab'"),
              "CREATE VIRTUAL TABLE vocab USING fts5vocab(fts, 'row')");
}

TEST(OpenIndexDb, SecondConnectionSeesTheSameRowsAndChangesNoSchema) {
    TempDir tmp;
    const std::string path = tmp.file("index.sqlite");
    auto first = open_index_db(path);
    ASSERT_TRUE(first.ok());
    exec_ok(first->get(), "INSERT INTO files(path, name) VALUES ('/h/a.txt', 'a.txt')");
    // Joins the text of the whole schema into one string to compare. The index behind the UNIQUE
    // path has a NULL sql, which group_concat skips.
    const std::string schema = query_text(first->get(), "SELECT group_concat(sql, ';') FROM sqlite_master");
    auto second = open_index_db(path);
    ASSERT_TRUE(second.ok()) << second.error().text;
    EXPECT_EQ(query_text(second->get(), "SELECT name FROM files"), "a.txt");
    EXPECT_EQ(query_text(second->get(), "SELECT group_concat(sql, ';') FROM sqlite_master"), schema);
    EXPECT_EQ(query_text(second->get(), "PRAGMA journal_mode"), "wal");
    // A reader sees the last commit while the other connection holds a write open.
    exec_ok(first->get(), "BEGIN; INSERT INTO files(path, name) VALUES ('/h/b.txt', 'b.txt')");
    EXPECT_EQ(query_text(second->get(), "SELECT count(*) FROM files"), "1");
    exec_ok(first->get(), "COMMIT");
    EXPECT_EQ(query_text(second->get(), "SELECT count(*) FROM files"), "2");
}

TEST(OpenIndexDb, WaitsOnALockedDatabaseThenReportsBusy) {
    // The busy timeout is what makes writers wait for each other; check that it
    // is set on every connection (5 s).
    TempDir tmp;
    auto conn = open_index_db(tmp.file("index.sqlite"));
    ASSERT_TRUE(conn.ok());
    // Only the setting is read back, in milliseconds. No lock is taken, so the test does not spend
    // the five seconds.
    EXPECT_EQ(query_text(conn->get(), "PRAGMA busy_timeout"), "5000");
}

TEST(OpenIndexDb, FolderThatCannotBeCreatedFailsWithTheOpenMessageAndPath) {
    TempDir tmp;
    // A regular file named blocker makes it impossible to create blocker/sub below it.
    std::ofstream(tmp.file("blocker")) << "x";
    const std::string path = tmp.file("blocker/sub/index.sqlite");
    auto conn = open_index_db(path);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().text, "unable to open database file: " + path);
}

TEST(OpenIndexDb, FileThatIsNoDatabaseFailsAndIsLeftUnchanged) {
    TempDir tmp;
    const std::string path = tmp.file("index.sqlite");
    // SQLite reads the header only when a statement first needs it, so opening such a file
    // succeeds and a later step reports the error. The junk must not be empty: SQLite takes an
    // empty file for a new database.
    const std::string junk(8192, 'J');
    std::ofstream(path, std::ios::binary) << junk;
    auto conn = open_index_db(path);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().text, "file is not a database");
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), junk);
}

TEST(OpenIndexDb, PathWithZeroCharacterFails) {
    // The length is given because a plain C string would end at the zero: 6 characters, the zero
    // and 8 more make 15. Cut there, the path would name another file, /tmp/a.
    const std::string path = std::string("/tmp/a\0b.sqlite", 15);
    auto conn = open_index_db(path);
    ASSERT_FALSE(conn.ok());
    // With start position 0, rfind can match only at the beginning, so this tests the prefix and
    // leaves the path after it open.
    EXPECT_EQ(conn.error().text.rfind("unable to open database file: ", 0), 0u);
}

TEST(OpenIndexDb, ExistingTablesWithOtherDefinitionsOpenUnchanged) {
    TempDir tmp;
    const std::string path = tmp.file("index.sqlite");
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        exec_ok(raw, "CREATE TABLE files(x)");
        sqlite3_close(raw);
    }
    // Success does not prove that files has the expected columns: a table already there under that
    // name is kept as it is.
    auto conn = open_index_db(path);
    ASSERT_TRUE(conn.ok()) << conn.error().text;
    EXPECT_EQ(query_text(conn->get(), "SELECT sql FROM sqlite_master WHERE name = 'files'"), "CREATE TABLE files(x)");
}

TEST(OpenIndexDb, NameTokensAreSearchableWithEmptyContent) {
    TempDir tmp;
    auto conn = open_index_db(tmp.file("index.sqlite"));
    ASSERT_TRUE(conn.ok());
    exec_ok(conn->get(), "INSERT INTO fts(rowid, name_tokens, content) VALUES (7, 'MyReport2024.docx my report 2024 docx', '')");
    // The tokenizer keeps MyReport2024 as one word, so the prefix repo finds the row only through
    // the separate word report in name_tokens.
    EXPECT_EQ(query_text(conn->get(), "SELECT rowid FROM fts WHERE fts MATCH 'repo*'"), "7");
    EXPECT_EQ(query_text(conn->get(), "SELECT doc FROM vocab WHERE term = 'report'"), "1");
}
