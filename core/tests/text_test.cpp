/*
 * Holds the text helpers to fixed examples: splitting a name into lower-case tokens, deciding
 * which names to skip, Unicode properties, trimming, lower-casing and path operations. The tests
 * share no state, so they run in any order. Tables are walked with EXPECT checks that print the
 * failing input, so one bad row doesn't hide the rows after it. The path cases make '/' the sole
 * separator, which leaves a backslash an ordinary byte of a name.
 */
#include <gtest/gtest.h>

#include "text/name_rules.h"
#include "text/path.h"
#include "text/unicode.h"

#include <unicode/uchar.h>

using namespace nalvo;
using namespace nalvo::text;

namespace {
using Tokens = std::vector<std::string>;
}

// A token ends where a lower-case letter meets an upper-case one, where letters meet digits, and
// at punctuation, which is dropped. MyReport2024.docx breaks at y|R, t|2 and the dot, giving four
// tokens. HTMLParser stays whole because its only change of case runs from upper to lower. Digits
// stay text, so 0042 keeps its zeros.
TEST(TokenizeName, SplitsWordsAtCaseLetterDigitAndPunctuation) {
    const std::vector<std::pair<std::string, Tokens>> cases = {
        {"MyReport2024.docx", {"my", "report", "2024", "docx"}},
        {"file_v2-final", {"file", "v", "2", "final"}},
        {"a1b2", {"a", "1", "b", "2"}},
        {"IMG_0042_x7", {"img", "0042", "x", "7"}},
        {"HTMLParser", {"htmlparser"}},
        {"camelCaseName", {"camel", "case", "name"}},
        {"Größe.txt", {"größe", "txt"}},
        {"ΟΔΥΣΣΕΥΣ", {"οδυσσευς"}},          // capital sigma at the end -> final sigma
        {"ΑΣ.ΤΧΤ", {"ας", "τχτ"}},            // each token lower-cased on its own
        {"x²", {"x", "²"}},                   // superscript two is numeric (No)
        {"~~~", {}},
        {"...", {}},
        {"", {}},
        {"ǅungla", {"ǆungla"}},             // title case starts no token
        {"İstanbul", {"i̇stanbul"}},          // full mapping: one character becomes two
        {"abc١٢٣", {"abc", "١٢٣"}},          // Arabic-Indic digits are Nd
        {"Ⅻchapter", {"ⅻ", "chapter"}},       // a Roman numeral is numeric (Nl): digits to letters
        {"über Straße", {"über", "straße"}},
    };
    // Order and count matter here: an empty list means no token at all, not one empty token.
    for (const auto& [name, want] : cases) EXPECT_EQ(tokenize_name(name), want) << name;
}

TEST(IsSkippedName, FollowsTheRules) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {".hidden", true},         {".git", true},
        {"~$Budget.xlsx", true},   {"~Budget.xlsx", false},
        {"node_modules", true},    {"Node_Modules", true},
        {"NODE_MODULES", true},    {"node_modules2", false},
        {"my music2", false},      {"My Music", true},
        {"my music", true},        {"$Recycle.Bin", true},
        {"SYSTEM VOLUME INFORMATION", true},
        {"target", true},          {"obj", true},
        {"packages", true},        {"AppData", true},
        {"application data", true}, {"venv", true},
        {"site-packages", true},   {"__pycache__", true},
        {"My Pictures", true},     {"my videos", true},
        {"", false},               {"~", false},
        {"Target.txt", false},     {"node_moduleſ", false},  // only ASCII letters fold
        {"$", false},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(is_skipped_name(name), want) << name;
}

TEST(Unicode, PropertiesMatchTheCharacterDatabase) {
    EXPECT_TRUE(is_white_space(U' '));
    EXPECT_TRUE(is_white_space(U'\u00A0'));
    EXPECT_TRUE(is_white_space(U'\u3000'));
    EXPECT_TRUE(is_white_space(U'\u0085'));
    EXPECT_FALSE(is_white_space(U'\u200B'));  // zero width space is not White_Space
    EXPECT_TRUE(is_alphabetic(U'ß'));
    // The general category of ª is Lo, not Ll; only the derived Lowercase property covers it.
    EXPECT_TRUE(is_lowercase(U'ª'));
    EXPECT_TRUE(is_uppercase(U'Σ'));
    // A title-case letter is neither lower nor upper case, so code can't take one answer as the
    // opposite of the other.
    EXPECT_FALSE(is_lowercase(U'ǅ'));
    EXPECT_FALSE(is_uppercase(U'ǅ'));
    EXPECT_TRUE(is_numeric(U'²'));
    EXPECT_TRUE(is_numeric(U'Ⅻ'));
    EXPECT_TRUE(is_numeric(U'٣'));
    EXPECT_FALSE(is_numeric(U'a'));
    // ASCII fast path agrees with ICU for every ASCII character.
    for (char32_t c = 0; c < 0x80; ++c) {
        // The cast gives both sides type bool, whatever integer type ICU uses for its answer. The
        // code is printed as a number because control characters would not show.
        EXPECT_EQ(is_white_space(c), (bool)u_hasBinaryProperty((UChar32)c, UCHAR_WHITE_SPACE)) << int(c);
        EXPECT_EQ(is_alphabetic(c), (bool)u_isUAlphabetic((UChar32)c));
        EXPECT_EQ(is_lowercase(c), (bool)u_isULowercase((UChar32)c));
        EXPECT_EQ(is_uppercase(c), (bool)u_isUUppercase((UChar32)c));
        // The view gets an explicit length of 1, so that c = 0 is tested as one NUL byte and not
        // as empty text.
        char s[2] = {static_cast<char>(c), 0};
        std::string viaIcu;
        EXPECT_EQ(to_lower(std::string_view(s, 1)), std::string(1, (char)u_tolower((UChar32)c)));
    }
}

TEST(Unicode, TrimAndLower) {
    EXPECT_EQ(trim("  \t report \n"), "report");
    // These blanks take two or three bytes each in UTF-8, so trimming must go by whole characters
    // from both ends. The blank between x and y stays.
    EXPECT_EQ(trim("\u3000\u00A0x y\u2029"), "x y");
    EXPECT_EQ(trim(" \u00A0 "), "");
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim("\xff "), "\xff");  // an ill-formed byte is no white space
    EXPECT_EQ(to_lower("ReadMe.TXT"), "readme.txt");
    EXPECT_EQ(to_lower("ΟΔΥΣΣΕΥΣ"), "οδυσσευς");
    // With no letter before it, a sigma is not final and becomes σ, unlike the last one in the
    // line above.
    EXPECT_EQ(to_lower("Σ"), "σ");
    // The result can be longer than the input: two bytes become three here.
    EXPECT_EQ(to_lower("İ"), "i\u0307");
    EXPECT_EQ(to_lower("ÅNGSTRÖM"), "ångström");
    // Characters are counted, not bytes: größe takes 7 bytes.
    EXPECT_EQ(char_count("größe"), 5u);
    EXPECT_TRUE(is_valid_utf8("größe"));
    // 0xC3 opens a two-byte character whose second byte is absent.
    EXPECT_FALSE(is_valid_utf8("gr\xc3"));
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
}

// The root counts as one component, so /home/ann gives "/", "home" and "ann". Empty pieces and an
// inner "." are not counted, but ".." is counted and not resolved.
TEST(Path, ComponentCount) {
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"/home/ann", 3},
        {"/home/ann/Documents/report.docx", 5},
        {"/home//ann/", 3},
        {"//home/ann", 3},  // repeated separators at the root are the root
        {"/home/./ann", 3},
        {"/home/../ann", 4},
        {"/", 1},
        {"relative/x", 2},
        {"", 0},
        // A backslash is part of a name.
        {"/home/ann/Documents/Q1\\Q2 report.txt", 5},
        {"/home/ann/dir\\x/y.txt", 5},
        {"\\\\server\\share\\x", 1},
        {"C:\\Users\\ann", 1},
        {"/home/ann/\\", 4},
    };
    for (const auto& [p, n] : cases) EXPECT_EQ(component_count(p), n) << p;
}

TEST(Path, ComponentWiseComparison) {
    EXPECT_TRUE(path_starts_with("/home/ann/Documents/a", "/home/ann/Documents"));
    EXPECT_TRUE(path_starts_with("/home/ann/Documents/a", "/home/ann/Documents/"));
    EXPECT_FALSE(path_starts_with("/home/ann/Documents2/a", "/home/ann/Documents"));
    EXPECT_FALSE(path_starts_with("/home/Ann/x", "/home/ann"));  // names compare byte for byte
    // A relative path has no root component, so it can't start with an absolute one.
    EXPECT_FALSE(path_starts_with("home/ann", "/home"));
    EXPECT_FALSE(path_starts_with("/home/ann\\Documents/a", "/home/ann"));  // ann\Documents is one name
    EXPECT_TRUE(path_starts_with("/home/ann\\Documents/a", "/home/ann\\Documents"));
    EXPECT_TRUE(paths_equal("/home//ann/", "/home/ann"));
    EXPECT_FALSE(paths_equal("/home/ann/x", "/home/ann"));
    EXPECT_FALSE(paths_equal("/home/ann\\x", "/home/ann/x"));
    EXPECT_EQ(path_file_name("/home/ann/report.docx"), "report.docx");
    EXPECT_EQ(path_file_name("/home/ann/"), "ann");
    // The root has no name to give, while a trailing separator after a name, as above, is ignored.
    EXPECT_EQ(path_file_name("/"), "");
    EXPECT_EQ(path_file_name("//"), "");
    EXPECT_EQ(path_file_name(""), "");
    EXPECT_EQ(path_file_name("/home/.."), "..");
    EXPECT_EQ(path_file_name("/home/ann/Documents/Q1\\Q2 report.txt"), "Q1\\Q2 report.txt");
    EXPECT_EQ(path_file_name("/home/ann/trailing\\"), "trailing\\");
    EXPECT_EQ(path_components("/a\\b/c"), (std::vector<std::string_view>{"/", "a\\b", "c"}));
}

// The parent is cut from the path as written: doubled separators further left survive, as in
// /home//ann. The root and a lone relative name are their own parents, so a loop that climbs must
// stop once the parent equals the path.
TEST(Path, ParentKeepsTheStoredForm) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/home/ann/a.txt", "/home/ann"},
        {"/home/ann/Desktop/", "/home/ann"},
        {"/home//ann//a.txt", "/home//ann"},
        {"/home", "/"},
        {"//home", "/"},
        {"/", "/"},
        {"a.txt", "a.txt"},
        {"docs/a.txt", "docs"},
        {"/home/ann/Q1\\Q2 report.txt", "/home/ann"},
        {"/home/ann/dir\\x/y.txt", "/home/ann/dir\\x"},
        {"", ""},
    };
    for (const auto& [path, parent] : cases) EXPECT_EQ(path_parent(path), parent) << path;
}
