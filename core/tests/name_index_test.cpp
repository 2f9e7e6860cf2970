/*
 * Checks the path from a files table in SQLite to the name index in memory. Most tests insert rows
 * through the fixture's connection, call load_name_index, and read back f.index: entries holds the
 * rows in order, and id_to_pos maps an id to its position there. Each load replaces both, so they
 * must agree after every reload. Expected values are literals, direct calls of text::to_lower and
 * tokenize_name, or the result of a load on one connection. IdMap and NameIndexBuilder are also
 * called directly, for ids and name lengths that are awkward to reach through a table.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "db/index_db.h"
#include "index_fixture.h"
#include "search/name_index.h"
#include "test_support.h"
#include "text/name_rules.h"
#include "text/unicode.h"

using namespace nalvo;
using nalvo::testing::exec_ok;

namespace {

// An index database with its name index, each test setting the base depth
// it needs.
struct Fixture : nalvo::testing::Db {
    Fixture() : Db(0) {}
};

// Copies the tokens into strings of their own, in entry order, so a result can be compared as a
// whole and still be used after the index is loaded again.
std::vector<std::string> tokens_of(const NameEntry& e) {
    std::vector<std::string> t;
    for (std::size_t i = 0; i < e.token_count(); ++i) t.emplace_back(e.token(i));
    return t;
}

}  // namespace

TEST(NameIndex, EmptyTableGivesNoEntries) {
    Fixture f;
    load_name_index(f.index);
    EXPECT_TRUE(f.index.entries.empty());
    EXPECT_TRUE(f.index.id_to_pos.empty());
}

TEST(NameIndex, DerivesLowerCaseStemTokensAndDepth) {
    struct Case {
        std::string path, name, lower, stem;
        std::vector<std::string> tokens;
        std::uint64_t depth;
    };
    // The stem drops the last dot and what follows, unless that dot leads the name:
    // report.final.pdf gives report.final, while .gitignore stays whole. In the token ΑΣ the sigma
    // ends the word and becomes ς; in the whole name letters follow after the dot and it becomes
    // σ, so a token need not occur in name_lower. A name without letters or digits, such as ~~~,
    // has no tokens.
    const std::vector<Case> cases = {
        {"/home/ann/Desktop/Report.Final.PDF", "Report.Final.PDF", "report.final.pdf", "report.final",
         {"report", "final", "pdf"}, 2},
        {"/home/ann/Desktop/.gitignore", ".gitignore", ".gitignore", ".gitignore", {"gitignore"}, 2},
        {"/home/ann/Desktop/x/y/README", "README", "readme", "readme", {"readme"}, 4},
        {"/home/ann/notes.", "notes.", "notes.", "notes", {"notes"}, 1},
        {"/a.txt", "a.txt", "a.txt", "a", {"a", "txt"}, 0},
        // A backslash is part of the name and separates no folder.
        {"/home/ann/Documents/Q1\\Q2 report.txt", "Q1\\Q2 report.txt", "q1\\q2 report.txt", "q1\\q2 report",
         {"q", "1", "q", "2", "report", "txt"}, 2},
        {"/home/ann/dir\\x/y.txt", "y.txt", "y.txt", "y", {"y", "txt"}, 2},
        {"/home/ann/Documents/MyReport2024.docx", "MyReport2024.docx", "myreport2024.docx", "myreport2024",
         {"my", "report", "2024", "docx"}, 2},
        {"/home/ann/ΑΣ.ΤΧΤ", "ΑΣ.ΤΧΤ", "ασ.τχτ", "ασ", {"ας", "τχτ"}, 1},
        {"/home/ann/Größe İstanbul.txt", "Größe İstanbul.txt", "größe i̇stanbul.txt", "größe i̇stanbul",
         {"größe", "i̇stanbul", "txt"}, 1},
        // A stored name that is not the path's last component is kept as stored.
        {"/home/ann/Documents/a.txt", "Other Name.md", "other name.md", "other name", {"other", "name", "md"}, 2},
        {"/home/ann/Documents/~~~", "~~~", "~~~", "~~~", {}, 2},
    };
    Fixture f;
    // The root counts as a component, so /home/ann makes 3 and /home/ann/Desktop/.gitignore makes
    // 5, which gives depth 5 - 3 = 2. /a.txt has only 2 components; its depth stops at 0 and does
    // not wrap around.
    f.index.base_depth = 3;  // /home/ann
    for (std::size_t i = 0; i < cases.size(); ++i) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(f.db(), "INSERT INTO files(id, path, name, mtime) VALUES (?, ?, ?, 1.5)", -1, &s, nullptr);
        // Ids rise with the case number, so entries[i] can be compared with cases[i] after the
        // load.
        sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(i + 1));
        // SQLITE_STATIC makes SQLite read the string in place; that holds here because cases
        // outlives the statement.
        sqlite3_bind_text(s, 2, cases[i].path.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(s, 3, cases[i].name.c_str(), -1, SQLITE_STATIC);
        ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
        sqlite3_finalize(s);
    }
    load_name_index(f.index);
    ASSERT_EQ(f.index.entries.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const NameEntry& e = f.index.entries[i];
        EXPECT_EQ(e.path(), c.path);
        EXPECT_EQ(e.name(), c.name);
        EXPECT_EQ(e.name_lower(), c.lower) << c.name;
        EXPECT_EQ(e.stem_lower(), c.stem) << c.name;
        EXPECT_EQ(tokens_of(e), c.tokens) << c.name;
        EXPECT_EQ(e.depth(), c.depth) << c.path;
    }
}

TEST(NameIndex, ReadsColumnsByTypeAndSkipsUnreadableRows) {
    Fixture f;
    // Rows 3 to 8 each carry one value of a wrong type and are otherwise readable, so each of them
    // exercises a single column check. NULL is refused for mtime but accepted for last_opened.
    exec_ok(f.db(),
            "INSERT INTO files(id, path, name, is_dir, mtime, opens, last_opened) VALUES"
            " (1, '/a/one', 'one', 0, 10.25, 3, NULL),"
            " (2, '/a/two', 'two', 1, 20, 0, 5),"           // integer mtime and last_opened convert
            " (3, '/a/three', 'three', 0, NULL, 0, NULL),"  // NULL mtime: unreadable
            " (4, '/a/four', 'four', 0.5, 1.0, 0, NULL),"   // real is_dir: unreadable
            " (5, '/a/five', 'five', 0, 'x', 0, NULL),"     // text mtime: unreadable
            " (6, '/a/six', 'six', 0, 1.0, 2.5, NULL),"     // real opens: unreadable
            " (7, '/a/seven', X'736576656E', 0, 1.0, 0, NULL),"  // blob name: unreadable
            " (8, '/a/eight', 'eight', 0, 1.0, 0, 'soon'),"      // text last_opened: unreadable
            " (9, '/a/nine', 'nine', 7, 1.0, 0, 2.5)");
    // The byte 0xFF never occurs in UTF-8, so this path has the type text and is still ill-formed.
    // The row must be left out like those with a wrong type.
    exec_ok(f.db(), "INSERT INTO files(id, path, name, mtime) VALUES (10, CAST(X'2F61FF' AS TEXT), 'bad', 1.0)");
    load_name_index(f.index);
    std::vector<std::int64_t> ids;
    for (const auto& e : f.index.entries) ids.push_back(e.id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2, 9}));
    const NameEntry* one = f.index.find(1);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->mtime, 10.25);
    EXPECT_EQ(one->opens, 3);
    // A NULL last_opened reads as 0.
    EXPECT_EQ(one->last_opened, 0.0);
    EXPECT_FALSE(one->is_dir());
    const NameEntry* two = f.index.find(2);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->mtime, 20.0);
    EXPECT_EQ(two->last_opened, 5.0);
    EXPECT_TRUE(two->is_dir());
    // The stored value is 7: is_dir is true for an integer other than 1 as well.
    EXPECT_TRUE(f.index.find(9)->is_dir());
    EXPECT_EQ(f.index.find(3), nullptr);
    // A skipped row must leave no id behind in the map either.
    EXPECT_EQ(f.index.id_to_pos.size(), 3u);
}

TEST(NameIndex, UnpreparableStatementEmptiesTheIndex) {
    Fixture f;
    exec_ok(f.db(), "INSERT INTO files(id, path, name, mtime) VALUES (1, '/a', 'a', 1.0)");
    load_name_index(f.index);
    // The index has to hold something first; otherwise finding it empty after the failed load
    // would prove nothing.
    ASSERT_EQ(f.index.entries.size(), 1u);
    exec_ok(f.db(), "DROP TABLE files");
    // With the table gone the SELECT cannot be prepared. The load must clear the old entry and its
    // id instead of leaving stale results.
    load_name_index(f.index);
    EXPECT_TRUE(f.index.entries.empty());
    EXPECT_TRUE(f.index.id_to_pos.empty());
    EXPECT_FALSE(f.index.find(1));
}

// A default-constructed NameIndex has no database attached; loading it must return normally with
// no entries.
TEST(NameIndex, NoConnectionGivesAnEmptyIndex) {
    NameIndex index;
    load_name_index(index);
    EXPECT_TRUE(index.entries.empty());
}

TEST(NameIndex, ReloadReplacesPositionsAndKeepsRowOrder) {
    // Many rows, so that the load runs in parallel batches; the result must be
    // exactly the sequential one, in row order, with every id mapped to its
    // position and nothing else.
    Fixture f;
    f.index.base_depth = 3;
    // The fixed seed gives the same rows in every run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    const std::vector<std::string> names = {"Report.docx", "ΟΔΥΣΣΕΥΣ.txt", "camelCaseName", "x²", "~~~",
                                            "IMG_0042_x7.jpg", "Größe.txt", "a1b2", "notes.", ""};
    // One transaction around all inserts; without it SQLite would commit each of the 30,000 rows
    // separately.
    exec_ok(f.db(), "BEGIN");
    std::vector<std::pair<std::string, std::string>> rows;
    for (int i = 0; i < 30000; ++i) {
        // Every seventh number is negated, which puts a hyphen in the name: 7 becomes -7. With the
        // empty base name the number is the whole name.
        const std::string name = names[rng() % names.size()] + std::to_string(i % 7 ? i : -i);
        const std::string path = "/home/ann/Documents/" + std::to_string(i % 13) + "/" + name;
        rows.emplace_back(path, name);
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(f.db(), "INSERT INTO files(path, name, mtime, is_dir) VALUES (?, ?, ?, ?)", -1, &s,
                           nullptr);
        sqlite3_bind_text(s, 1, path.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(s, 3, i * 0.5);
        sqlite3_bind_int(s, 4, i % 5 == 0);
        sqlite3_step(s);
        sqlite3_finalize(s);
    }
    exec_ok(f.db(), "COMMIT");
    load_name_index(f.index);
    ASSERT_EQ(f.index.entries.size(), rows.size());
    for (std::size_t p = 0; p < rows.size(); ++p) {
        const NameEntry& e = f.index.entries[p];
        ASSERT_EQ(e.path(), rows[p].first);
        ASSERT_EQ(e.name(), rows[p].second);
        ASSERT_EQ(e.name_lower(), text::to_lower(rows[p].second));
        ASSERT_EQ(tokens_of(e), tokenize_name(rows[p].second));
        ASSERT_EQ(e.depth(), 3u);  // /home/ann/Documents/N/name: 6 components - 3
        // Multiples of 0.5 are exact in a double, so plain equality is right. The value also ties
        // position p to the p-th inserted row.
        ASSERT_EQ(e.mtime, static_cast<double>(p) * 0.5);
        ASSERT_EQ(f.index.id_to_pos.find(e.id), p);
    }
    EXPECT_EQ(f.index.id_to_pos.size(), rows.size());

    // Delete every other row and reload: positions refer to the new list only.
    exec_ok(f.db(), "DELETE FROM files WHERE id % 2 = 0");
    // The odd ids remain, so positions shift: id 3 moves from position 2 to 1. A map entry kept
    // from the first load would point to the wrong row.
    load_name_index(f.index);
    ASSERT_EQ(f.index.entries.size(), rows.size() / 2);
    for (std::size_t p = 0; p < f.index.entries.size(); ++p)
        ASSERT_EQ(f.index.id_to_pos.find(f.index.entries[p].id), p);
    EXPECT_FALSE(f.index.id_to_pos.find(2));
    EXPECT_EQ(f.index.id_to_pos.size(), f.index.entries.size());
}

TEST(IdMap, DenseAndScatteredIdsFindTheirPositions) {
    // The first list is dense with a gap at 8. The second spans the whole 64-bit range, where the
    // highest id minus the lowest does not fit a signed 64-bit integer. The third repeats an id.
    const std::vector<std::vector<std::int64_t>> cases = {
        {5, 6, 7, 9},
        {-3, 1000000000000LL, 42, INT64_MIN, INT64_MAX, 0},
        {1, 1, 2},  // a later duplicate takes over
    };
    for (const auto& ids : cases) {
        const IdMap m = IdMap::build(ids);
        std::set<std::int64_t> distinct(ids.begin(), ids.end());
        EXPECT_EQ(m.size(), distinct.size());
        for (std::size_t p = 0; p < ids.size(); ++p) {
            std::size_t want = p;
            // The last position holding the same id is the expected one: in {1, 1, 2}, id 1 must
            // give position 1 for both of its occurrences, and size() counts 2 ids.
            for (std::size_t q = p + 1; q < ids.size(); ++q)
                if (ids[q] == ids[p]) want = q;
            EXPECT_EQ(m.find(ids[p]), want);
        }
        // No list holds 8 or -1, yet 8 lies between 7 and 9 in the dense list and -1 between -3
        // and 0 in the scattered one, so a range check alone would not reject them.
        EXPECT_FALSE(m.find(8));
        EXPECT_FALSE(m.find(-1));
    }
}

TEST(NameIndexBuilder, VeryLongNamesUseWideSpans) {
    TextArena arena;
    NameIndexBuilder b(arena);
    std::string name;
    for (int i = 0; i < 40000; ++i) name += "aB";  // 80,000 bytes: a, ba, ba, ..., b
    const NameEntry e = b.make(1, "/x/" + name, name, false, 0, 0, 0, 0);
    const auto want_e = tokenize_name(name);
    // The 40,001 tokens reach offsets up to 80,000, more than 16 bits can hold; a truncated offset
    // or count would show up here or in the comparison of each token.
    ASSERT_EQ(e.token_count(), want_e.size());
    for (std::size_t i = 0; i < want_e.size(); ++i) ASSERT_EQ(e.token(i), want_e[i]);
    EXPECT_EQ(e.name(), name);
    std::string sigma = "Σ";
    for (int i = 0; i < 40000; ++i) sigma += " ΑΣ";  // own token texts beyond 64 KiB
    // 40,000 tokens of 4 bytes each come to 160,000 bytes of token text.
    const NameEntry g = b.make(2, "/x/y", sigma, false, 0, 0, 0, 0);
    const auto want = tokenize_name(sigma);
    ASSERT_EQ(g.token_count(), want.size());
    // A sample of every 997th token. The stride ends at 40 * 997 = 39,880, so the last token, at
    // index 40,000, is checked separately below.
    for (std::size_t i = 0; i < want.size(); i += 997) EXPECT_EQ(g.token(i), want[i]);
    EXPECT_EQ(g.token(want.size() - 1), "ας");
}

TEST(NameIndex, ALoadByIdRangesOnSeveralConnectionsEqualsOneStatement) {
    // Ids spread over more than the span that is read in parts, with gaps, runs
    // of neighbours and rows that cannot be read; whatever the number of
    // connections, the entries and their order are those of one statement.
    Fixture f;
    f.index.base_depth = 2;
    std::mt19937_64 rng(11);
    const std::vector<std::string> names = {"Report.docx", "ΟΔΥΣΣΕΥΣ.txt", "camelCaseName", "x²", "notes.", ""};
    exec_ok(f.db(), "BEGIN");
    std::int64_t id = 1;
    for (int i = 0; i < 20000; ++i) {
        // Each step adds at least 1, so insertion order is also id order. The 200 jumps of 5000
        // leave wide empty stretches and take the ids past one million.
        id += (i % 100 == 0) ? 5000 : 1 + static_cast<std::int64_t>(rng() % 7);
        const std::string name = names[rng() % names.size()] + std::to_string(i);
        const std::string path = "/home/ann/Documents/" + std::to_string(i % 17) + "/" + name;
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(f.db(),
                           "INSERT INTO files(id, path, name, mtime, is_dir, opens, last_opened) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?)",
                           -1, &s, nullptr);
        sqlite3_bind_int64(s, 1, id);
        sqlite3_bind_text(s, 2, path.c_str(), -1, SQLITE_TRANSIENT);
        if (i % 997 == 0)
            sqlite3_bind_blob(s, 3, "\xff\xfe", 2, SQLITE_STATIC);  // an unreadable row
        else
            sqlite3_bind_text(s, 3, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(s, 4, i * 0.25);
        sqlite3_bind_int(s, 5, i % 3 == 0);
        sqlite3_bind_int(s, 6, i % 4);
        // A parameter that is not bound is NULL in SQLite, so every fifth row has no last_opened.
        if (i % 5) sqlite3_bind_double(s, 7, i * 2.0);
        sqlite3_step(s);
        sqlite3_finalize(s);
    }
    exec_ok(f.db(), "COMMIT");
    // Guards the test itself: with a smaller span of ids the loads below might not be split at
    // all.
    ASSERT_GT(id, 200000);  // well past the span read by one statement

    // The load on one connection is the reference for the others.
    load_name_index(f.index, 1);
    // Owns copies of all texts, because the next load replaces the entries they were read from.
    struct Row {
        std::int64_t id;
        std::string path, name, lower;
        std::vector<std::string> tokens;
        std::uint64_t depth;
        double mtime, last_opened;
        std::int64_t opens;
        bool is_dir;
        bool operator==(const Row&) const = default;
    };
    // Captures by reference, so each call copies what the most recent load left in f.index.
    const auto rows = [&] {
        std::vector<Row> out;
        for (const NameEntry& e : f.index.entries)
            out.push_back({e.id, std::string(e.path()), std::string(e.name()), std::string(e.name_lower()),
                           tokens_of(e), e.depth(), e.mtime, e.last_opened, e.opens, e.is_dir()});
        return out;
    };
    const std::vector<Row> one = rows();
    // The blob rows are i = 0, 997, ..., 19,940, which makes 21.
    ASSERT_EQ(one.size(), 20000u - 21u);  // the unreadable rows are left out
    for (unsigned parts : {2u, 5u, 12u}) {
        load_name_index(f.index, parts);
        EXPECT_TRUE(rows() == one) << parts << " connections";
        // Positions must count through the joined list and not start again with each id range.
        for (std::size_t p = 0; p < f.index.entries.size(); ++p)
            ASSERT_EQ(f.index.id_to_pos.find(f.index.entries[p].id), p);
    }
}
