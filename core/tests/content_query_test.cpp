#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "db/index_db.h"
#include "index_fixture.h"
#include "process_maps.h"
#include "search/content_query.h"
#include "search/fts_functions.h"
#include "search/name_index.h"
#include "test_support.h"

using namespace nalvo;
using nalvo::testing::Db;
using nalvo::testing::exec_ok;
using nalvo::testing::mapped_kb;

namespace {

// Keeps the ids alone and in sorted order, so that two results compare equal whatever order their
// maps iterate in.
std::set<std::int64_t> ids_of(const ContentMap& m) {
    std::set<std::int64_t> out;
    for (const auto& [id, hit] : m) out.insert(id);
    return out;
}

}  // namespace

// Pins the statement to the byte, its indentation of 26 and 19 spaces included, so a change to
// kContentQuery has to be repeated here. The weights 4.0 and 1.0, the snippet length of 16 and the
// limit of 300 recur in the reference statements of later cases and must change with it.
TEST(ContentQuery, StatementText) {
    const std::string pad26(26, ' '), pad19(19, ' ');
    const std::string want =
        "SELECT f.id, f.path, f.name, f.is_dir, f.mtime, f.opens, coalesce(f.last_opened, 0),\n" + pad26 +
        "bm25(fts, 4.0, 1.0) AS rank,\n" + pad26 + "snippet(fts, 1, '«', '»', '…', 16)\n" + pad19 +
        "FROM fts JOIN files f ON f.id = fts.rowid\n" + pad19 + "WHERE fts MATCH ?1\n" + pad19 + "ORDER BY rank\n" +
        pad19 + "LIMIT 300";
    EXPECT_EQ(kContentQuery, want);
}

// Each word becomes a quoted phrase with a star, which FTS5 reads as a prefix, and phrases side by
// side must all match. A quote inside a word is dropped, not doubled, so it cannot end the phrase
// early.
TEST(ContentQuery, MatchExpression) {
    EXPECT_EQ(build_match_expr({"report", "2024"}), "\"report\"* \"2024\"*");
    EXPECT_EQ(build_match_expr({"a\"b"}), "\"ab\"*");
    EXPECT_EQ(build_match_expr({"\"\"x\""}), "\"x\"*");
}

TEST(ContentQuery, EveryWordAsAPrefixInEitherColumn) {
    Db d;
    const auto in_content = d.add("a.txt", "the reports of 2024 are here");
    const auto in_name = d.add("Report 2024.docx", "");
    const auto split = d.add("report.txt", "and 2024 in the text");
    d.add("only report.txt", "nothing else");
    d.add("other.txt", "2024 only");
    // The words may be spread over the two columns: split has report in its name and 2024 in its
    // text. The files with just one of the words stay out.
    EXPECT_EQ(ids_of(search_content(d.index, {"report", "2024"})), (std::set<std::int64_t>{in_content, in_name, split}));
    EXPECT_TRUE(search_content(d.index, {"report", "1999"}).empty());
    EXPECT_TRUE(search_content(d.index, {}).empty());
    // Diacritics and case fold as the tokenizer folds the text.
    const auto accented = d.add("cv.txt", "Mon Résumé");
    EXPECT_EQ(ids_of(search_content(d.index, {"resume"})), (std::set<std::int64_t>{accented}));
}

TEST(ContentQuery, WordsCannotInjectQuerySyntax) {
    Db d;
    const auto both = d.add("a.txt", "alpha beta");
    const auto beta = d.add("b.txt", "beta only");
    d.add("c.txt", "gamma");
    // Each word stays one literal phrase prefix: operators, column filters and
    // quotes inside it would widen or break the query if they reached FTS5.
    const std::vector<std::pair<std::string, std::set<std::int64_t>>> cases = {
        {"alpha OR gamma", {}},  {"gamma\" OR \"beta", {}}, {"NOT alpha", {}},     {"content:beta", {}},
        {"NEAR(alpha", {}},      {"alpha) OR (beta", {}},   {"*", {}},             {"\"", {}},
        {"^beta", {both, beta}}, {"-beta", {both, beta}},   {"alpha be", {both}},  {"beta on", {beta}},
    };
    // The tokenizer drops punctuation inside the quotes, so ^beta and -beta look for plain beta
    // and find both files. In alpha be the words must be neighbours and the last one is a prefix,
    // so alpha beta matches. A lone star leaves no token and finds nothing.
    for (const auto& [word, want] : cases) EXPECT_EQ(ids_of(search_content(d.index, {word})), want) << word;
}

TEST(ContentQuery, Snippets) {
    Db d;
    const auto name_only = d.add("budget plan.txt", "nothing to see");
    const auto empty = d.add("budget empty.txt", "");
    const auto guillemets = d.add("budget quotes.txt", "he said «hello» there");
    const auto lines = d.add("lines.txt", "first line\nbudget here\r\nlast");
    const auto hits = search_content(d.index, {"budget"});
    ASSERT_EQ(hits.size(), 4u);
    // The word stands in the name alone, so the content has nothing to mark and the hit carries no
    // snippet. The file still counts as a hit.
    EXPECT_FALSE(hits.at(name_only).snippet);
    EXPECT_FALSE(hits.at(empty).snippet);
    // The text's own « keeps the snippet although only the name matched.
    ASSERT_TRUE(hits.at(guillemets).snippet);
    EXPECT_EQ(*hits.at(guillemets).snippet, "he said «hello» there");
    ASSERT_TRUE(hits.at(lines).snippet);
    // Each line-break character becomes one space, so the pair \r\n leaves two spaces between here
    // and last.
    EXPECT_EQ(*hits.at(lines).snippet, "first line «budget» here  last");
    EXPECT_EQ(flatten_snippet("a\nb\r\nc\rd"), "a b  c d");
}

TEST(ContentQuery, ScoresRelativeToTheBestRank) {
    auto row = [](std::int64_t id, double rank) {
        ContentRow r;
        r.id = id;
        r.rank = rank;
        return r;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // bm25 gives lower values to better rows, so the lowest rank is the best and the others are
    // divided by it: -4 / -8 = 0.5 and -2 / -8 = 0.25.
    auto m = content_map_from_rows({row(1, -8.0), row(2, -4.0), row(3, -2.0)});
    EXPECT_EQ(m.at(1).score, 1.0);
    EXPECT_EQ(m.at(2).score, 0.5);
    EXPECT_EQ(m.at(3).score, 0.25);
    EXPECT_EQ(content_map_from_rows({row(1, -3.0)}).at(1).score, 1.0);
    // The lowest rank is 0 here, which cannot serve as a divisor, so both rows get the fixed score
    // 0.5.
    m = content_map_from_rows({row(1, 0.0), row(2, 1.5)});
    EXPECT_EQ(m.at(1).score, 0.5);
    EXPECT_EQ(m.at(2).score, 0.5);
    // A rank that is not a number is passed over for the minimum.
    m = content_map_from_rows({row(1, nan), row(2, -2.0), row(3, -1.0)});
    // The row stays in the map and its own score is not a number either, while the other two are
    // scored against -2.
    EXPECT_TRUE(std::isnan(m.at(1).score));
    EXPECT_EQ(m.at(2).score, 1.0);
    EXPECT_EQ(m.at(3).score, 0.5);
    // Without any usable minimum the fixed 0.5 applies, even to the row whose rank is not a
    // number.
    EXPECT_EQ(content_map_from_rows({row(1, nan)}).at(1).score, 0.5);
    // A later row with the same id replaces the earlier one.
    m = content_map_from_rows({row(1, -4.0), row(1, -2.0)});
    EXPECT_EQ(m.size(), 1u);
    // The replaced row still sets the scale: its -4 is the lowest rank, and the row that stays
    // scores -2 / -4 = 0.5.
    EXPECT_EQ(m.at(1).score, 0.5);

    // From the database: the best bm25 row scores 1.0, the others less.
    Db d;
    // This file has the word in its name, where a match weighs 4.0, and more often in a shorter
    // text, so it must rank first.
    const auto best = d.add("invoice invoice.txt", "invoice invoice invoice");
    d.add("b.txt", "one invoice among many other words of a long text");
    const auto hits = search_content(d.index, {"invoice"});
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits.at(best).score, 1.0);
    for (const auto& [id, h] : hits) {
        if (id != best) {
            EXPECT_LT(h.score, 1.0);
        }
    }
}

TEST(ContentQuery, AtMostThreeHundredBestRows) {
    Db d;
    // One transaction for all inserts; otherwise each of them would be a commit of its own.
    exec_ok(d.db(), "BEGIN");
    for (int i = 0; i < 350; ++i) {
        std::string text;
        // Gives 1 to 40 repeats, so the ranks differ widely while files 40 apart have the same
        // count. The 350 files exceed the limit by 50.
        for (int j = 0; j <= i % 40; ++j) text += "memo ";
        text += "filler words " + std::to_string(i);
        std::string name = std::to_string(i);
        name += ".txt";
        d.add(name, text);
    }
    exec_ok(d.db(), "COMMIT");
    const auto hits = search_content(d.index, {"memo"});
    ASSERT_EQ(hits.size(), 300u);
    // The 300 lowest ranks, read without the limit.
    sqlite3_stmt* s = nullptr;
    // The reference ranks the full-text table alone, with the same weights, so it does not depend
    // on the join with files.
    sqlite3_prepare_v2(d.db(), "SELECT rowid FROM fts WHERE fts MATCH '\"memo\"*' ORDER BY bm25(fts, 4.0, 1.0) LIMIT 300",
                       -1, &s, nullptr);
    std::set<std::int64_t> want;
    while (sqlite3_step(s) == SQLITE_ROW) want.insert(sqlite3_column_int64(s, 0));
    sqlite3_finalize(s);
    EXPECT_EQ(ids_of(hits), want);
}

TEST(ContentQuery, RowData) {
    Db d;
    const auto id = d.add("Notes.txt", "meeting notes", 1234.5);
    // Changed after add, which does not set opens or last_opened, so that the values read back are
    // known ones.
    exec_ok(d.db(), "UPDATE files SET opens = 3, last_opened = 99 WHERE id = " + std::to_string(id));
    const auto plain = d.add("Other.txt", "meeting again");
    exec_ok(d.db(), "UPDATE files SET is_dir = 1, path = '/home/ann/Documents/x/y/Other.txt', mtime = 7 WHERE id = " +
                        std::to_string(plain));
    // The name index does not hold these files: the hits carry their data.
    const auto hits = search_content(d.index, {"meeting"});
    ASSERT_EQ(hits.size(), 2u);
    const HitRow& r = hits.at(id).row;
    EXPECT_EQ(r.path, "/home/ann/Documents/Notes.txt");
    EXPECT_EQ(r.name, "Notes.txt");
    EXPECT_EQ(r.mtime, 1234.5);
    EXPECT_EQ(r.opens, 3);
    EXPECT_EQ(r.last_opened, 99.0);
    EXPECT_EQ(r.depth, 2u);
    EXPECT_FALSE(r.is_dir);
    const HitRow& o = hits.at(plain).row;
    EXPECT_EQ(o.last_opened, 0.0);  // NULL
    EXPECT_EQ(o.mtime, 7.0);        // stored as an integer
    // The new path has seven components, less the base depth of 3.
    EXPECT_EQ(o.depth, 4u);
    EXPECT_TRUE(o.is_dir);
}

TEST(ContentQuery, UnreadableRowsAreSkipped) {
    Db d;
    std::vector<std::int64_t> bad;
    // SQLite keeps a value that does not convert to the column's type as it is, so these updates
    // succeed and the reader then meets NULL, text, a fraction or a blob where it expects
    // something else. Each entry spoils one column, so that each check is tried by itself.
    const std::vector<std::string> spoil = {
        "mtime = NULL",       "mtime = 'soon'",           "is_dir = 1.5",         "opens = 2.5",
        "opens = 'many'",     "path = CAST('p' AS BLOB)", "name = x'ff'",         "last_opened = 'x'",
    };
    for (const auto& set : spoil) {
        std::string name = "bad";
        name += std::to_string(bad.size());
        const auto id = d.add(name, "target word");
        exec_ok(d.db(), "UPDATE files SET " + set + " WHERE id = " + std::to_string(id));
        bad.push_back(id);
    }
    const auto good = d.add("good.txt", "target word");
    // All files hold the same text, so all match. The good one was added last and must still come
    // back, which shows that a spoiled row is passed over and does not end the reading.
    EXPECT_EQ(ids_of(search_content(d.index, {"target"})), (std::set<std::int64_t>{good}));
}

TEST(ContentQuery, DatabaseFailuresGiveAnEmptyMap) {
    {
        Db d;
        d.add("a.txt", "target");
        // The full-text row still matches, but the file row it belongs to can no longer be read.
        exec_ok(d.db(), "DROP TABLE files");
        EXPECT_TRUE(search_content(d.index, {"target"}).empty());
    }
    {
        NameIndex no_conn;
        EXPECT_TRUE(search_content(no_conn, {"target"}).empty());
    }
    {
        // A damaged full-text index fails while stepping.
        Db d;
        d.add("a.txt", "target");
        // fts_data is the FTS5 table that holds the index itself. Its records with ids 1 and 10
        // describe the totals and the structure and are kept, so the damage shows when a query
        // reaches for the pages that are gone.
        exec_ok(d.db(), "DELETE FROM fts_data WHERE id > 10");
        EXPECT_TRUE(search_content(d.index, {"target"}).empty());
    }
}

namespace {

// The hits of the single joined statement, read row by row.
ContentMap single_statement_hits(NameIndex& index, const std::vector<std::string>& words) {
    // The rows go through the same content_map_from_rows as in the scoring tests, so scores are
    // scaled in one way and a difference points to how rows were ranked or fetched.
    db::Stmt stmt = db::prepare(index.conn.get(), kContentQuery);
    EXPECT_TRUE(stmt);
    const std::string expr = build_match_expr(words);
    EXPECT_TRUE(stmt.bind(1, std::string_view(expr)));
    std::vector<ContentRow> rows;
    while (auto r = next_content_hit(stmt, index.base_depth)) rows.push_back(std::move(*r));
    return content_map_from_rows(std::move(rows));
}

// The ids are compared first because at() would throw for a missing one; a failed ASSERT leaves
// this function, not the calling test. Scores are compared without a tolerance, so the ranks have
// to be reproduced exactly.
void expect_same_hits(const ContentMap& got, const ContentMap& want) {
    ASSERT_EQ(ids_of(got), ids_of(want));
    for (const auto& [id, w] : want) {
        const ContentHit& g = got.at(id);
        EXPECT_EQ(g.score, w.score) << id;
        EXPECT_EQ(g.snippet, w.snippet) << id;
        EXPECT_EQ(g.row.path, w.row.path) << id;
        EXPECT_EQ(g.row.mtime, w.row.mtime) << id;
        EXPECT_EQ(g.row.depth, w.row.depth) << id;
    }
}

}  // namespace

TEST(ContentQuery, SameHitsAsTheSingleJoinedStatement) {
    // Many equal ranks around the cut at 300, names and texts both matching,
    // and then a full-text row whose file row is gone among the best ones.
    Db d;
    exec_ok(d.db(), "BEGIN");
    for (int i = 0; i < 700; ++i) {
        // Two kinds of name and four texts (i even or odd, i divisible by 7 or not) leave 700
        // files with few different ranks. The cut at 300 then falls among equals, and the choice
        // between them must agree as well.
        const std::string name = (i % 3 ? "memo " : "notes ") + std::to_string(i % 50) + ".txt";
        std::string text = i % 2 ? "a memorandum about the budget" : "quarterly budget memo\nsecond line";
        if (i % 7 == 0) text += " memo memo";
        d.add(std::to_string(i) + " " + name, text, 100.0 + i);
    }
    exec_ok(d.db(), "COMMIT");
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"memo"}, {"me"}, {"budget", "memo"}, {"notes"}, {"zzz"}}) {
        SCOPED_TRACE(words[0]);
        expect_same_hits(search_content(d.index, words), single_statement_hits(d.index, words));
    }
    // A half-deleted pair: the full-text row stays, its file row is gone.
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(d.db(),
                       "SELECT rowid FROM fts WHERE fts MATCH '\"memo\"*' ORDER BY bm25(fts, 4.0, 1.0) LIMIT 1", -1,
                       &s, nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    const std::int64_t best = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    exec_ok(d.db(), "DELETE FROM files WHERE id = " + std::to_string(best));
    const ContentMap hits = search_content(d.index, {"memo"});
    expect_same_hits(hits, single_statement_hits(d.index, {"memo"}));
    // All 700 texts match memo as a prefix, so 699 complete pairs remain. If the limit were
    // applied before the missing file row was noticed, 299 hits would come back.
    EXPECT_EQ(hits.size(), 300u);
    EXPECT_FALSE(hits.count(best));
}

namespace {

// Text of a few words from a small vocabulary: documents of equal text (and so
// equal ranks) recur, and some are long enough that their snippets leave text
// out on both sides.
std::string fixture_text(int i) {
    static const char* const words[] = {"budget", "memo",     "quarterly", "report", "the",   "of",
                                        "meeting", "minutes", "draft",     "plan",   "notes", "memorandum"};
    std::string out;
    // Every fourth text has 300 words, the others 3 to 7.
    const int n = (i % 4 == 0) ? 300 : 3 + i % 5;
    // The seed depends on i % 11 alone and the length on i % 4 and i % 5, so texts i and i + 220
    // are the same. Unsigned arithmetic wraps by definition, which makes the texts the same on
    // each run.
    unsigned x = static_cast<unsigned>(i % 11) * 2654435761u + 7;
    for (int k = 0; k < n; ++k) {
        x = x * 1103515245u + 12345u;
        // The upper bits choose the word, because the low bits of such a generator repeat after a
        // few steps.
        out += words[(x >> 16) % 12];
        out += (k % 9 == 8) ? ".\n" : " ";
    }
    return out;
}

// The hits of ContentSearch over `parts` connections, snippets asked for all.
ContentMap fast_hits(const NameIndex& index, const std::vector<std::string>& words, unsigned parts) {
    ContentSearch search(index, parts);
    ContentMap hits = search.hits(words);
    // Deferred snippets are the sign that the fast path ran. Without this check a fallback to the
    // joined statement would be compared with itself and pass.
    if (!search.snippets_deferred()) {
        // ADD_FAILURE and a return take the place of ASSERT, which can be used only in functions
        // that return void.
        ADD_FAILURE() << "the fast path did not run";
        return hits;
    }
    std::vector<std::int64_t> ids;
    for (const auto& [id, hit] : hits) ids.push_back(id);
    const auto snippets = search.snippets(ids);
    if (!snippets) {
        ADD_FAILURE() << "no snippets";
        return hits;
    }
    // at() throws for an id without an entry, so the answer must cover each id asked for,
    // including those without a snippet.
    for (auto& [id, hit] : hits) hit.snippet = snippets->at(id);
    return hits;
}

}  // namespace

TEST(ContentQuery, RankedOverSeveralConnectionsAsTheJoinedStatementRanks) {
    // 1,300 files with ids spread over millions, so that the ranking splits into
    // parts (a query must match more than 1,024 rows for that); many files
    // share a text and a name, so equal ranks straddle the cut at 300 and the
    // parts' borders.
    Db d;
    exec_ok(d.db(), "BEGIN");
    for (int i = 0; i < 1300; ++i) {
        const std::string name = std::to_string(i) + (i % 3 ? " memo.txt" : " quarterly notes.txt");
        // The ids run from 1 to 1 + 1299 * 7919 = 10286782. The added 1 matters for the first
        // file, since add takes an id of 0 as no wish at all.
        d.add(name, fixture_text(i), 100.0 + i, 1 + static_cast<std::int64_t>(i) * 7919);
    }
    exec_ok(d.db(), "COMMIT");
    const std::vector<std::vector<std::string>> queries = {
        {"memo"}, {"me"}, {"memorandum"}, {"budget", "memo"}, {"quarterly"}, {"qu", "no"},
        {"the"},  {"of"}, {"draft", "plan", "minutes"},       {"zzz"},       {"notes", "zzz"},
    };
    // One connection ranks without splitting, while 3 and 8 put the borders between parts in
    // different places. The result must not depend on the number.
    for (const unsigned parts : {1u, 3u, 8u}) {
        for (const auto& words : queries) {
            SCOPED_TRACE(words[0] + " over " + std::to_string(parts));
            const ContentMap want = search_content_plain(d.index, words);
            expect_same_hits(fast_hits(d.index, words, parts), want);
        }
    }
    // The 866 files with memo in their name match me already, so this confirms that the
    // comparisons above reached the limit.
    EXPECT_EQ(search_content_plain(d.index, {"me"}).size(), 300u);
}

TEST(ContentQuery, OwnRankIsBm25BitForBit) {
    // Names only, short and long texts (row sizes of one, two and three bytes
    // in the size table), a word in more than half the rows (bm25 then counts
    // it with a tiny positive weight), several words, prefixes.
    Db d;
    exec_ok(d.db(), "BEGIN");
    for (int i = 0; i < 600; ++i) {
        std::string text = i % 5 == 1 ? "" : fixture_text(i);
        if (i % 97 == 3) {
            text.clear();
            // A text of 20,000 tokens needs three bytes for its size, since a stored integer holds
            // 7 bits a byte and two bytes end at 16,383.
            for (int k = 0; k < 20000; ++k) text += k % 13 ? "word " : "memo ";
        }
        d.add(std::to_string(i) + (i % 3 ? " memo.txt" : " quarterly notes.txt"), text, 100.0 + i);
    }
    exec_ok(d.db(), "COMMIT");
    const std::vector<std::vector<std::string>> queries = {
        {"memo"}, {"me"}, {"m"},      {"txt"},  {"the"}, {"notes"}, {"memorandum"}, {"budget", "memo"},
        {"qu", "no"}, {"draft", "plan", "minutes"}, {"word"}, {"word", "memo", "txt"}, {"1"}, {"zzz"},
    };
    // The whole 64-bit range makes one part that covers every rowid.
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min(), kMax = std::numeric_limits<std::int64_t>::max();
    for (const auto& words : queries) {
        SCOPED_TRACE(words[0]);
        const std::string expr = build_match_expr(words);
        const auto collected = collect_rank_rows(d.db(), expr, kMin, kMax);
        ASSERT_TRUE(collected) << sqlite3_errmsg(d.db());
        const RankRows& rows = *collected;
        std::vector<std::int64_t> phrase_rows;
        for (const auto& w : words) {
            // bm25 weighs a word by the number of rows that contain it, so each word is counted by
            // a query of its own and not by the rows that match all words.
            const auto n = count_phrase_rows(d.db(), build_match_expr({w}));
            ASSERT_TRUE(n);
            phrase_rows.push_back(*n);
        }
        // Apart from zzz each query must find rows; otherwise the comparison below would pass
        // without comparing anything.
        EXPECT_EQ(rows.ids.size() > 0, words[0] != "zzz");
        if (rows.ids.empty()) continue;
        ASSERT_EQ(rows.phrases, words.size());
        const Bm25 bm25(rows.table_rows, rows.table_tokens, phrase_rows);

        // Without ORDER BY, FTS5 returns the rows by rising rowid. The collected ids must stand in
        // that same order, as the loop compares them position by position.
        db::Stmt s = db::prepare(d.db(), "SELECT rowid, bm25(fts, 4.0, 1.0) FROM fts WHERE fts MATCH ?1");
        ASSERT_TRUE(s && s.bind(1, std::string_view(expr)));
        std::size_t i = 0;
        for (; s.step() == SQLITE_ROW; ++i) {
            ASSERT_LT(i, rows.ids.size());
            ASSERT_EQ(rows.ids[i], sqlite3_column_int64(s.get(), 0));
            const double want = sqlite3_column_double(s.get(), 1);
            // hits is one flat array with an entry per phrase and row: with 2 phrases, row 3
            // begins at entry 6.
            const double got = bm25.rank(&rows.hits[i * rows.phrases], rows.tokens[i]);
            // The bits are compared because a difference in the last place could already change
            // the order of two rows, and with it which of them falls inside the cut.
            ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want))
                << "row " << rows.ids[i] << ": " << got << " for " << want;
        }
        // The loop shows that each row SQLite returned was collected; equal counts also rule out
        // extra collected rows.
        EXPECT_EQ(i, rows.ids.size());
    }
    // Without a place for the rows the function fails the statement.
    db::Stmt bad = db::prepare(d.db(), "SELECT nalvo_rank_terms(fts, NULL, NULL) FROM fts WHERE fts MATCH 'memo'");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad.step(), SQLITE_ERROR);
}

TEST(ContentQuery, OwnSnippetIsSnippetTextForText) {
    // Texts around what the fragment's choice and its text depend on: sentence
    // ends ('.' and ':' before white space of any kind, or before none), hits
    // at the start, the end and in between, texts shorter than, as long as and
    // longer than the fragment, several words and overlapping hits of two
    // words on one token, many hits in a long text, text before the first and
    // after the last token, folded diacritics, guillemets of the text's own,
    // and rows where only the name matches.
    Db d;
    const std::vector<std::string> texts = {
        "",
        "memo",
        "  «memo» draft!  ",
        "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen memo",
        "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen memo.",
        "memo one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen",
        "First part: the plan. Second part.\tThe memo is here.\nThird:\r\nmemo again.Memo without space. end",
        "a b c d e f g h i j k l m n o p q r s t u v w x y z. memo plan draft. a b c d e f g h i j memo z",
        "Ré­sumé of the mémo: the memorandum, the memo; the MEMO... the end",
        "report reports reporting: the report of the reporter, repeated. report",
        "budget memo budget memo budget memo budget memo budget memo budget memo budget memo budget memo",
        "x. y: z.  memo\n\n\nplan . draft : notes .memo",
    };
    exec_ok(d.db(), "BEGIN");
    for (std::size_t i = 0; i < texts.size(); ++i) d.add(std::to_string(i) + " memo report.txt", texts[i]);
    std::string long_text;
    for (int k = 0; k < 4000; ++k) {
        long_text += k % 7 ? "word" : "memo";
        long_text += k % 11 == 10 ? ". " : k % 17 == 16 ? ": " : " ";
    }
    d.add("long memo.txt", long_text);
    for (int i = 0; i < 200; ++i) d.add(std::to_string(i) + " notes.txt", fixture_text(i));
    exec_ok(d.db(), "COMMIT");
    const std::vector<std::vector<std::string>> queries = {
        {"memo"}, {"me"}, {"report"}, {"re", "rep"}, {"the"}, {"memo", "plan"}, {"budget", "memo"}, {"resume"},
        {"word"}, {"memo", "word", "draft"}, {"txt"}, {"notes"}, {"quarterly", "minutes"}, {"end"}, {"x"},
    };
    int rows = 0;
    for (const auto& words : queries) {
        SCOPED_TRACE(words[0]);
        db::Stmt s = db::prepare(d.db(),
                                 "SELECT rowid, snippet(fts, 1, '«', '»', '…', 16),"
                                 " nalvo_snippet(fts, 1, '«', '»', '…', 16),"
                                 " snippet(fts, 1, '[', ']', '...', 5),"
                                 " nalvo_snippet(fts, 1, '[', ']', '...', 5)"
                                 " FROM fts WHERE fts MATCH ?1");
        ASSERT_TRUE(s);
        const std::string expr = build_match_expr(words);
        ASSERT_TRUE(s.bind(1, std::string_view(expr)));
        const auto text = [&](int i) {
            const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), i));
            return t ? std::optional<std::string>(t) : std::nullopt;
        };
        int rc;
        while ((rc = s.step()) == SQLITE_ROW) {
            ++rows;
            EXPECT_EQ(text(2), text(1)) << "row " << sqlite3_column_int64(s.get(), 0);
            EXPECT_EQ(text(4), text(3)) << "row " << sqlite3_column_int64(s.get(), 0);
        }
        EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(d.db());
    }
    EXPECT_GT(rows, 1000);
}

TEST(ContentQuery, SnippetsOnlyForTheHitsAskedFor) {
    Db d;
    const auto a = d.add("a.txt", "the budget of the year");
    const auto b = d.add("b budget.txt", "nothing");
    d.add("c.txt", "a budget too");
    ContentSearch search(d.index, 2);
    const ContentMap hits = search.hits({"budget"});
    ASSERT_TRUE(search.snippets_deferred());
    ASSERT_EQ(hits.size(), 3u);
    for (const auto& [id, hit] : hits) EXPECT_FALSE(hit.snippet) << id;
    // The order of the ids does not matter here, since the answer is looked up by id.
    const auto snippets = search.snippets({b, a});
    ASSERT_TRUE(snippets);
    EXPECT_EQ(snippets->size(), 2u);
    EXPECT_EQ(snippets->at(a), "the «budget» of the year");
    // An id that was asked for has an entry even when there is nothing to show, so at() succeeds.
    // The third hit was not asked for and is not among the two entries.
    EXPECT_FALSE(snippets->at(b));  // only the name matched
    // No ids give an empty map, which differs from the empty optional that stands for snippets
    // that could not be read.
    EXPECT_EQ(search.snippets({})->size(), 0u);
}

TEST(ContentQuery, AnUnreadableSnippetIsNoSnippetToShow) {
    // Text that is not UTF-8 gives a snippet that cannot be read: the joined
    // statement leaves the row out, and the deferred snippets say they cannot
    // stand for it.
    Db d;
    const auto good = d.add("good.txt", "budget fine");
    const auto bad = d.add("bad.txt", "");
    // The cast keeps the bytes as they are and does not check them as UTF-8. The UPDATE indexes
    // the new text, so the word in it can be found.
    exec_ok(d.db(), "UPDATE fts SET content = CAST(X'6275646765742080FF' AS TEXT) WHERE rowid = " + std::to_string(bad));
    EXPECT_EQ(ids_of(search_content_plain(d.index, {"budget"})), (std::set<std::int64_t>{good}));
    ContentSearch search(d.index, 2);
    const ContentMap hits = search.hits({"budget"});
    ASSERT_TRUE(search.snippets_deferred());
    EXPECT_TRUE(search.snippets({good}));
    // One unreadable snippet makes the whole answer empty, although the snippet of good could be
    // read as the line before shows. search_content still returns good alone, as the joined
    // statement does.
    EXPECT_FALSE(search.snippets({good, bad}));
    EXPECT_EQ(ids_of(search_content(d.index, {"budget"})), (std::set<std::int64_t>{good}));
}

TEST(ReadSnapshot, EveryConnectionSeesTheCommitOfTheStart) {
    Db d;
    d.add("a.txt", "alpha");
    // A second connection to the same file, so that its insert is a commit from outside the
    // snapshot.
    auto writer = open_index_db(d.tmp.file("index.sqlite"));
    ASSERT_TRUE(writer.ok());
    const auto count = [](sqlite3* c) {
        db::Stmt s = db::prepare(c, "SELECT count(*) FROM files");
        EXPECT_EQ(s.step(), SQLITE_ROW);
        return sqlite3_column_int64(s.get(), 0);
    };
    {
        ReadSnapshot snap(d.db(), 4);
        ASSERT_TRUE(snap.ok());
        EXPECT_EQ(snap.conns().size(), 4u);
        exec_ok(writer->get(), "INSERT INTO files(path, name) VALUES('/x/b.txt', 'b.txt')");
        std::vector<std::int64_t> seen(snap.conns().size());
        // Each task uses its own connection and writes its own element of seen, so the threads
        // need no lock. The count must stay 1 on all four, although the insert above is committed
        // by then.
        snap.run(seen.size(), [&](std::size_t i) { seen[i] = count(snap.conns()[i]); });
        for (const auto n : seen) EXPECT_EQ(n, 1);
    }
    // The snapshot has ended its transaction, so the connection is in autocommit mode again, which
    // the next snapshot requires.
    EXPECT_TRUE(sqlite3_get_autocommit(d.db()));
    ReadSnapshot later(d.db(), 4);
    // New transactions begin at the newer commit, on helpers kept from the first snapshot as well,
    // so both files are counted.
    for (sqlite3* c : later.conns()) EXPECT_EQ(count(c), 2);
}

// The content query's statements call the index's own functions on every
// connection of a snapshot, the main one and the helpers, from their first
// statement on.
TEST(ReadSnapshot, EveryConnectionHasTheIndexsOwnFunctions) {
    Db d;
    d.add("a.txt", "alpha");
    ReadSnapshot snap(d.db(), 4);
    ASSERT_TRUE(snap.ok());
    ASSERT_GT(snap.conns().size(), 1u);
    const char* const statements[] = {
        "SELECT nalvo_rank_terms(fts, NULL, NULL) FROM fts WHERE fts MATCH 'alpha'",
        "SELECT nalvo_snippet(fts, 1, '[', ']', '...', 5) FROM fts WHERE fts MATCH 'alpha'",
        "SELECT nalvo_kept_row(NULL, rowid) FROM fts",
    };
    for (std::size_t i = 0; i < snap.conns().size(); ++i)
        for (const char* sql : statements)
            EXPECT_TRUE(db::prepare(snap.conns()[i], sql))
                << "connection " << i << ": " << sql << ": " << db::last_error(snap.conns()[i]);
}

TEST(ReadSnapshot, TheMainConnectionAloneWhereHelpersCannotBeHad) {
    sqlite3* raw = nullptr;
    // Each connection opened on :memory: has a private database of its own, so a helper could not
    // see this one's data.
    ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    db::Conn memory(raw);
    {
        ReadSnapshot snap(memory.get(), 8);
        ASSERT_TRUE(snap.ok());
        EXPECT_EQ(snap.conns().size(), 1u);
    }
    // A connection inside a transaction of its own: no snapshot, and the
    // content query runs the joined statement.
    Db d;
    const auto a = d.add("a.txt", "alpha text");
    // An open transaction takes the connection out of autocommit mode, and SQLite does not begin a
    // second one inside it.
    exec_ok(d.db(), "BEGIN");
    EXPECT_FALSE(ReadSnapshot(d.db(), 4).ok());
    ContentSearch search(d.index, 4);
    const ContentMap hits = search.hits({"alpha"});
    EXPECT_FALSE(search.snippets_deferred());
    ASSERT_EQ(ids_of(hits), (std::set<std::int64_t>{a}));
    // The joined statement returns the snippet with the row, so it is there without a call of
    // snippets.
    EXPECT_EQ(hits.at(a).snippet, "«alpha» text");
    exec_ok(d.db(), "COMMIT");
}

// An overtaken search gives up at its next step with nothing, and does not
// fall back to the joined statement (which would only take longer).
TEST(ContentQuery, AnOvertakenSearchStopsWithNothing) {
    Db d;
    const auto a = d.add("a.txt", "budget alpha");
    std::atomic<std::uint64_t> latest{1};
    const SearchStop stop(latest, 1);
    ContentSearch search(d.index, 2, stop);
    ASSERT_EQ(ids_of(search.hits({"budget"})), (std::set<std::int64_t>{a}));
    latest = 2;  // a newer search was asked for
    EXPECT_TRUE(search.hits({"budget"}).empty());
    EXPECT_TRUE(search.hits({"alpha", "budget"}).empty());
    EXPECT_FALSE(search.snippets({a}));
}


TEST(ReadSnapshot, ReadingMemoryIsLetGoAndComesBack) {
    Db d;
    for (int i = 0; i < 300; ++i) d.add("file" + std::to_string(i) + ".txt", "budget line " + std::to_string(i));
    exec_ok(d.db(), "PRAGMA wal_checkpoint(TRUNCATE)");  // pages in the log are not read through the map
    const std::string path = d.tmp.file("index.sqlite");
    const auto search = [&] {
        ContentSearch s(d.index, 4);
        return s.hits({"budget"}).size();
    };
    EXPECT_EQ(search(), 300u);
    EXPECT_GT(mapped_kb(path), 0u);  // kept mapped for the next search
    release_read_memory(d.db());
    EXPECT_EQ(mapped_kb(path), 0u);  // the main connection's map and the helpers are gone
    EXPECT_EQ(search(), 300u);
    EXPECT_GT(mapped_kb(path), 0u);
    release_read_memory(d.db());
    EXPECT_EQ(mapped_kb(path), 0u);
}
