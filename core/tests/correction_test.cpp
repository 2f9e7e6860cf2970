#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "index_fixture.h"
#include "search/content_query.h"
#include "search/correction.h"
#include "search/edit_distance.h"
#include "search/name_index.h"
#include "text/unicode.h"

using namespace nalvo;
using nalvo::testing::Db;

TEST(Correction, CorrectWordsFollowsTheLengthAndDistanceRules) {
    Db d;
    d.add("a.txt", "report document budget budget");
    d.add("b.txt", "budget budgat");
    d.add("c.txt", "plans planz");
    d.add("d.txt", "\xCF\x89\xCF\x89\xCE\xB2\xCE\xB2 \xCF\x89\xCF\x89\xCE\xB2");  // ωωββ ωωβ
    d.add("e.txt", "resume");
    load_name_index(d.index);
    struct Case {
        const char* word;
        const char* expected;
    };
    const Case cases[] = {
        {"rep", "rep"},            // under 4 characters: never corrected (and "rep" begins report)
        {"rpx", "rpx"},            // 3 characters: never corrected
        {"reprot", "report"},      // 1 edit (an exchange)
        {"repxrt", "report"},      // 1 edit
        {"repxxt", "repxxt"},      // 2 edits, 6 characters: too far
        {"dokumant", "document"},  // 2 edits, 8 characters
        {"dokumxxt", "dokumxxt"},  // 3 edits
        {"budgit", "budget"},      // budget (2 files) beats budgat (1 file) at distance 1
        {"budgut", "budget"},
        {"planx", "plans"},    // plans and planz both 1 edit in 1 file: the first in term order
        {"xeport", "xeport"},  // no term begins with x
        {"report", "report"},  // found by the probe
        // Characters, not bytes, set the thresholds: 4 characters (8 bytes)
        // allow only 1 edit, and ωωαα is 2 byte edits from ωωββ.
        {"\xCF\x89\xCF\x89\xCE\xB1\xCE\xB1", "\xCF\x89\xCF\x89\xCE\xB1\xCE\xB1"},
        {"\xCF\x89\xCF\x89\xCE\xB2\xCE\xB1", "\xCF\x89\xCF\x89\xCE\xB2\xCE\xB2"},  // ωωβα: 1 byte edit
        {"\xCF\x89\xCF\x89\xCE\xB1", "\xCF\x89\xCF\x89\xCE\xB1"},                  // ωωα: 3 characters (6 bytes)
        // résumé: 6 characters, 8 bytes; the probe finds "resume" (diacritics are folded).
        {"r\xC3\xA9sum\xC3\xA9", "r\xC3\xA9sum\xC3\xA9"},
        // résumx: the distance to resume counts bytes: 3, beyond 1.
        {"r\xC3\xA9sumx", "r\xC3\xA9sumx"},
    };
    for (const Case& c : cases) {
        const CorrectedWords out = correct_words(d.index, {c.word});
        ASSERT_EQ(out.words.size(), 1u);
        EXPECT_EQ(out.words[0], c.expected) << c.word;
        EXPECT_EQ(out.changed, std::string(c.word) != c.expected) << c.word;
    }
    const CorrectedWords several = correct_words(d.index, {"q3", "reprot", "xx", "budgit"});
    EXPECT_EQ(several.words, (std::vector<std::string>{"q3", "report", "xx", "budget"}));
    EXPECT_TRUE(several.changed);
}

namespace {

// The correction of one word as the vocabulary statement itself gives it: the
// probe, then the best row of the statement over the word's first character
// and its length window, in the statement's order.
std::string statement_correction(sqlite3* db, const std::string& w) {
    const std::size_t n = text::char_count(w);
    if (n < kShortestCorrected) return w;
    db::Stmt probe = db::prepare(db, "SELECT 1 FROM fts WHERE fts MATCH ?1 LIMIT 1");
    const std::string expr = build_match_expr({w});
    if (probe && probe.bind(1, std::string_view(expr)) && probe.step() == SQLITE_ROW) return w;
    const std::size_t d_max = n >= kLongWord ? 2 : 1;
    std::size_t first_end = 0;
    (void)text::next_char(w, first_end);
    const std::string low = w.substr(0, first_end), high = low + "\xF4\x8F\xBF\xBF";
    db::Stmt s = db::prepare(
        db, "SELECT term, doc FROM vocab WHERE term >= ?1 AND term < ?2 AND length(term) BETWEEN ?3 AND ?4");
    EXPECT_TRUE(s && s.bind(1, std::string_view(low)) && s.bind(2, std::string_view(high)) &&
                s.bind(3, static_cast<std::int64_t>(n - d_max)) && s.bind(4, static_cast<std::int64_t>(n + d_max)));
    std::string best = w;
    std::size_t best_d = d_max + 1;
    std::int64_t best_doc = 0;
    while (s.step() == SQLITE_ROW) {
        const std::string term = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
        const std::int64_t doc = sqlite3_column_int64(s.get(), 1);
        const std::size_t d = bounded_edit_distance(w, term, d_max);
        if (d <= d_max && (d < best_d || (d == best_d && doc > best_doc))) {
            best = term;
            best_d = d;
            best_doc = doc;
        }
    }
    return best;
}

}  // namespace

// The correction reads the range's terms from the full-text index and counts
// only the close ones; it must give what the statement gives, word for word,
// on an index of many pages and segments with deleted rows.
TEST(Correction, CorrectionsAreTheVocabularyStatementsWordForWord) {
    Db d;
    std::mt19937 rng(11);
    const std::string letters = "abdeimnorst";
    std::vector<std::string> vocabulary;
    for (int i = 0; i < 500; ++i) {
        std::string w;
        for (std::size_t len = 3 + rng() % 10; w.size() < len;) w += letters[rng() % letters.size()];
        vocabulary.push_back(w);
    }
    ASSERT_TRUE(db::exec(d.db(), "INSERT INTO fts(fts, rank) VALUES('pgsz', 64)"));
    for (int id = 1; id <= 300; ++id) {
        if (id % 25 == 1) {
            ASSERT_TRUE(db::exec(d.db(), "BEGIN"));
        }
        std::string content;
        for (int k = 0; k < 8; ++k) content += vocabulary[rng() % vocabulary.size()] + " ";
        d.add("n" + std::to_string(id) + ".txt", content, 100.0, id);
        if (id % 25 == 0) {
            ASSERT_TRUE(db::exec(d.db(), "COMMIT"));
        }
    }
    // Deleted rows leave their terms in older segments.
    ASSERT_TRUE(db::exec(d.db(), "DELETE FROM fts WHERE rowid % 4 = 0; DELETE FROM files WHERE id % 4 = 0"));
    load_name_index(d.index);
    std::vector<std::string> words;
    for (int i = 0; i < 400; ++i) {
        std::string w = vocabulary[rng() % vocabulary.size()];
        for (int edits = 1 + rng() % 3; edits > 0 && w.size() > 1; --edits) {
            const std::size_t at = 1 + rng() % (w.size() - 1);  // the first letter stays
            switch (rng() % 4) {
                case 0: w.erase(at, 1); break;
                case 1: w.insert(at, 1, letters[rng() % letters.size()]); break;
                case 2:
                    if (at + 1 < w.size()) std::swap(w[at], w[at + 1]);
                    break;
                default: w[at] = letters[rng() % letters.size()]; break;
            }
        }
        words.push_back(w);
    }
    int corrected = 0;
    for (const std::string& w : words) {
        const std::string want = statement_correction(d.db(), w);
        const CorrectedWords got = correct_words(d.index, {w});
        EXPECT_EQ(got.words[0], want) << w;
        corrected += got.changed;
    }
    EXPECT_GT(corrected, 50);  // the table holds many corrections, not only words left alone
}
