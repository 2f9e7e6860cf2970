#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search/edit_distance.h"
#include "search/query_words.h"

using namespace nalvo;

namespace {

std::vector<std::string> query_words(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (auto w = next_query_word(text, pos)) out.push_back(*w);
    return out;
}

std::vector<std::string> alnum_words(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (auto w = next_alnum_word(text, pos)) out.push_back(*w);
    return out;
}

using Words = std::vector<std::string>;

}  // namespace

TEST(QueryWords, SplitAtUnicodeWhiteSpace) {
    const std::vector<std::pair<std::string, Words>> cases = {
        {"", {}},
        {"   \t\n ", {}},
        {"  annual   rep  ", {"annual", "rep"}},
        {"budget.xlsx", {"budget.xlsx"}},
        // NO-BREAK SPACE, IDEOGRAPHIC SPACE and LINE SEPARATOR are White_Space.
        {"a\xC2\xA0" "b\xE3\x80\x80" "c\xE2\x80\xA8" "d", {"a", "b", "c", "d"}},
        // ZERO WIDTH SPACE is not.
        {"a\xE2\x80\x8B" "b", {"a\xE2\x80\x8B" "b"}},
        {"q3-report_final.pdf x", {"q3-report_final.pdf", "x"}},
        // An ill-formed byte is part of a word, not a separator.
        {"a\xFF" "b c", {"a\xFF" "b", "c"}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(query_words(text), want) << text;
}

TEST(QueryWords, AlnumPiecesOfTwoCharactersOrMore) {
    const std::vector<std::pair<std::string, Words>> cases = {
        {"q3-report_final.pdf", {"q3", "report", "final", "pdf"}},
        {"a b", {}},
        {"c++ x ab", {"ab"}},
        {"reprot.docx", {"reprot", "docx"}},
        // Counted in characters: é alone is one character (two bytes) and is
        // left out; ü plus a letter is two.
        {"é ün résumé", {"ün", "résumé"}},
        // Numeric categories: Nl (Ⅻ), No (½) and Nd in other scripts (٣).
        {"ⅫⅫ ½½ ٣٣", {"ⅫⅫ", "½½", "٣٣"}},
        {"--__..", {}},
        {"a\xFF" "bc", {"bc"}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(alnum_words(text), want) << text;
}

TEST(BoundedEditDistance, OptimalStringAlignmentOverBytes) {
    struct Case {
        std::string a, b;
        std::size_t max, want;
    };
    const std::vector<Case> cases = {
        {"abc", "abc", 2, 0},
        {"abc", "acb", 2, 1},       // adjacent exchange
        {"ab", "abcd", 1, 2},       // lengths differ by more than max
        {"", "abc", 5, 3},
        {"abc", "", 5, 3},
        {"ab", "cd", 1, 2},         // the second row's minimum exceeds 1
        {"ab", "cd", 2, 2},
        {"recieve", "receive", 1, 1},
        {"dokumant", "document", 2, 2},
        {"dakumen", "document", 1, 2},  // lengths 7 and 8; three edits, reported as max + 1
        {"budgit", "budget", 1, 1},
        // OSA, not Damerau: ca to abc is 3 (no substring edited twice).
        {"ca", "abc", 3, 3},
        // Bytes, not characters: é against e is two edits.
        {"caf\xC3\xA9", "cafe", 2, 2},
        {"kitten", "sitting", 3, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bounded_edit_distance(c.a, c.b, c.max), c.want) << c.a << " / " << c.b << " max " << c.max;
        // Symmetric in its arguments.
        EXPECT_EQ(bounded_edit_distance(c.b, c.a, c.max), c.want) << c.b << " / " << c.a;
    }
}

TEST(BoundedEditDistance, LongTextsBeyondTheStackRows) {
    const std::string a(300, 'x');
    std::string b = a;
    b[150] = 'y';
    std::swap(b[10], b[11]);  // equal bytes: no change
    EXPECT_EQ(bounded_edit_distance(a, b, 2), 1u);
    EXPECT_GT(bounded_edit_distance(a, std::string(300, 'z'), 2), 2u);
}
