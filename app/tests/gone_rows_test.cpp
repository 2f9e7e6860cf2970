#include <gtest/gtest.h>

#include <algorithm>

#include "indexing/gone_rows.h"
#include "test_support.h"
#include "text/unicode.h"

using namespace nalvo;
using namespace nalvo::test;

namespace {

std::vector<std::int64_t> sorted(std::vector<std::int64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The rows of a gone path as the plain statement finds them, by comparing the
// first characters of every stored path with the path and a separator.
std::vector<std::int64_t> ids_by_substr(sqlite3* db, const std::string& p) {
    db::Stmt s = db::prepare(db, "SELECT id FROM files WHERE path = ?1 OR substr(path, 1, ?2) = ?3");
    const std::string q = p + "/";
    s.bind(1, std::string_view(p));
    s.bind(2, static_cast<std::int64_t>(text::char_count(q)));
    s.bind(3, std::string_view(q));
    std::vector<std::int64_t> out;
    while (s.step() == SQLITE_ROW) out.push_back(sqlite3_column_int64(s.get(), 0));
    return sorted(out);
}

}  // namespace

TEST(GoneRows, SameIdsAsComparingThePathsLeadingCharacters) {
    TempDir dir;
    db::Conn conn = open_db(dir / "index.sqlite");
    sqlite3* db = conn.get();
    // Siblings that share a prefix, names with the bytes next to '/' ('.' and
    // '0') and far from it, a backslash, control characters, non-ASCII names
    // of two, three and four bytes.
    const std::vector<std::string> stored = {
        "/r/a",        "/r/a/b",       "/r/a/b c",     "/r/a/bc",      "/r/a/b/c",     "/r/a/b/c/d",
        "/r/a/b.",     "/r/a/b.txt",   "/r/a/b0",      "/r/a/b0/x",    "/r/a/b-",      "/r/a/b\\c",
        "/r/a/b\\",    "/r/a/b\x01",   "/r/a/b/\x01",  "/r/a/b//c",    "/r/a/b/",      "/r/a/b~",
        "/r/a/b\x7f",  "/r/a/bé",      "/r/a/b/é",     "/r/é",         "/r/é/ü",       "/r/éa",
        "/r/é0",       "/r/日本",      "/r/日本語",    "/r/日本/x",    "/r/😀",        "/r/😀/😀",
        "/r/a0",       "/r/a.",        "/r",           "/s/a/b",       "r/a/b",        "/",
    };
    {
        db::Stmt ins = db::prepare(db, "INSERT INTO files(path, name) VALUES (?1, 'n')");
        for (const auto& p : stored) {
            ins.bind(1, std::string_view(p));
            ASSERT_EQ(ins.step(), SQLITE_DONE) << p;
            ins.reset();
        }
    }
    std::vector<std::string> gone = stored;
    for (const char* extra : {"/r/a/b c/d", "/r/a/", "/r/a/b\\", "/r/zz", "/r/日", "", "//"}) gone.push_back(extra);

    GoneRowsQuery query(db);
    for (const auto& p : gone) EXPECT_EQ(sorted(query.ids(p)), ids_by_substr(db, p)) << p;
    // A few by hand.
    EXPECT_EQ(query.ids("/r/a/b").size(), 7u);  // b, b/c, b/c/d, b/\x01, b//c, b/, b/é
    EXPECT_EQ(query.ids("/r/é").size(), 2u);
    EXPECT_TRUE(query.ids("/r/zz").empty());
}

TEST(GoneRows, UsesTheIndexOnThePath) {
    TempDir dir;
    db::Conn conn = open_db(dir / "index.sqlite");
    db::Stmt plan = db::prepare(conn.get(), std::string("EXPLAIN QUERY PLAN ") + GoneRowsQuery::kSql);
    ASSERT_TRUE(plan);
    std::string details;
    while (plan.step() == SQLITE_ROW) details += std::string(reinterpret_cast<const char*>(sqlite3_column_text(plan.get(), 3))) + "\n";
    EXPECT_EQ(details.find("SCAN"), std::string::npos) << details;
    EXPECT_NE(details.find("USING COVERING INDEX"), std::string::npos) << details;
}
