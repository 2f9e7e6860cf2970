#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "db/index_db.h"
#include "search/index_terms.h"
#include "test_support.h"

using namespace nalvo;
using nalvo::testing::exec_ok;
using nalvo::testing::TempDir;

namespace {

constexpr const char* kTop = "\xF4\x8F\xBF\xBF";  // U+10FFFF

struct TermsDb {
    TempDir tmp;
    db::Conn conn;
    TermsDb() {
        auto c = open_index_db(tmp.file("index.sqlite"));
        EXPECT_TRUE(c.ok());
        conn = std::move(c.value());
    }
    sqlite3* db() { return conn.get(); }

    void add_row(std::int64_t id, const std::string& text) {
        db::Stmt s = db::prepare(db(), "INSERT INTO fts(rowid, name_tokens, content) VALUES(?1, '', ?2)");
        ASSERT_TRUE(s && s.bind(1, id) && s.bind(2, std::string_view(text)));
        ASSERT_EQ(s.step(), SQLITE_DONE) << db::last_error(db());
    }

    // The terms of [low, high) as `vocab` gives them.
    std::vector<std::string> vocab_terms(const std::string& low, const std::string& high) {
        db::Stmt s = db::prepare(db(), "SELECT term FROM vocab WHERE term >= ?1 AND term < ?2");
        EXPECT_TRUE(s && s.bind(1, std::string_view(low)) && s.bind(2, std::string_view(high)));
        std::vector<std::string> out;
        while (s.step() == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)));
        return out;
    }
};

// Words of 1 to 12 letters from a small alphabet, Cyrillic among them, so that
// many share long prefixes.
std::vector<std::string> make_words(std::size_t n, unsigned seed) {
    const std::vector<std::string> letters = {"a", "b", "d", "e", "o", "r", "s", "t", "\xD0\xB6", "\xD0\xBA"};  // ж к
    std::mt19937 rng(seed);
    std::set<std::string> words;
    while (words.size() < n) {
        std::string w;
        const std::size_t len = 1 + rng() % 12;
        for (std::size_t i = 0; i < len; ++i) w += letters[rng() % letters.size()];
        words.insert(w);
    }
    return {words.begin(), words.end()};
}

// An index of many small pages, written in many transactions (one segment
// each, some merged), so that terms and their lists cross pages and segments.
void fill(TermsDb& d, const std::vector<std::string>& words, int rows, unsigned seed) {
    exec_ok(d.db(), "INSERT INTO fts(fts, rank) VALUES('pgsz', 64)");
    std::mt19937 rng(seed);
    for (int id = 1; id <= rows; ++id) {
        if (id % 40 == 1) exec_ok(d.db(), "BEGIN");
        std::string text;
        for (int k = 0; k < 12; ++k) text += words[rng() % words.size()] + " ";
        d.add_row(id, text);
        if (id % 40 == 0 || id == rows) exec_ok(d.db(), "COMMIT");
    }
}

const std::vector<std::pair<std::string, std::string>> kRanges = {
    {"a", std::string("a") + kTop},
    {"d", std::string("d") + kTop},
    {"o", std::string("o") + kTop},
    {"t", std::string("t") + kTop},
    {"\xD0\xB6", std::string("\xD0\xB6") + kTop},  // ж
    {"q", std::string("q") + kTop},                 // no term
    {"ab", "ad"},
    {"", std::string(kTop)},                       // every term
};

const auto all = [](std::string_view) { return true; };

}  // namespace

TEST(IndexTerms, GivesTheVocabularyOfEachRange) {
    TermsDb d;
    fill(d, make_words(600, 1), 400, 2);
    for (const auto& [low, high] : kRanges) {
        const auto got = index_terms(d.db(), low, high, all);
        ASSERT_TRUE(got) << low;
        EXPECT_EQ(*got, d.vocab_terms(low, high)) << low;
    }
    // Only the terms that the filter keeps, each once although several
    // segments hold it.
    const auto long_ones = [](std::string_view t) { return t.size() >= 7; };
    std::vector<std::string> want;
    for (const auto& t : d.vocab_terms("", kTop))
        if (t.size() >= 7) want.push_back(t);
    EXPECT_EQ(index_terms(d.db(), "", kTop, long_ones), want);
    // Merged into one segment, the same.
    exec_ok(d.db(), "INSERT INTO fts(fts) VALUES('optimize')");
    for (const auto& [low, high] : kRanges)
        EXPECT_EQ(index_terms(d.db(), low, high, all), d.vocab_terms(low, high)) << low;
}

// Deleted rows are only marked in newer segments, so a term of theirs may still
// be listed; every term that a row holds is.
TEST(IndexTerms, AfterDeletionsEveryTermARowHoldsIsListed) {
    TermsDb d;
    fill(d, make_words(600, 3), 400, 4);
    exec_ok(d.db(), "DELETE FROM fts WHERE rowid % 3 = 0 OR rowid BETWEEN 100 AND 180");
    bool some_gone = false;
    for (const auto& [low, high] : kRanges) {
        const auto got = index_terms(d.db(), low, high, all);
        ASSERT_TRUE(got) << low;
        const std::set<std::string> listed(got->begin(), got->end());
        const auto held = d.vocab_terms(low, high);
        for (const auto& t : held) EXPECT_TRUE(listed.count(t)) << t;
        some_gone |= listed.size() > held.size();
    }
    EXPECT_TRUE(some_gone);  // the fixture does leave terms of deleted rows behind
}

TEST(IndexTerms, StorageThatDoesNotParseGivesNothing) {
    const std::string low = "a", high = std::string("a") + kTop;
    {
        TermsDb d;
        fill(d, make_words(100, 5), 50, 6);
        exec_ok(d.db(), "UPDATE fts_data SET block = substr(block, 1, length(block) - 1) WHERE id = 10");
        EXPECT_FALSE(index_terms(d.db(), low, high, all));
    }
    {
        TermsDb d;
        fill(d, make_words(100, 5), 50, 6);
        // Every leaf's page index points past the page.
        exec_ok(d.db(), "UPDATE fts_data SET block = x'0000ffff' || substr(block, 5) WHERE id > 10");
        EXPECT_FALSE(index_terms(d.db(), low, high, all));
    }
    {
        TermsDb d;
        exec_ok(d.db(), "DROP TABLE vocab; DROP TABLE fts");
        EXPECT_FALSE(index_terms(d.db(), low, high, all));
    }
}
