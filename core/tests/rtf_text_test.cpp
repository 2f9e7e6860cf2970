#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "extract/rtf_text.h"
#include "text/unicode.h"

using namespace nalvo;

namespace {

std::string U(char32_t c) {
    std::string s;
    text::append_utf8(s, c);
    return s;
}

struct Case {
    std::string rtf;
    std::string want;
};

void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(rtf_to_text(c.rtf), c.want) << ::testing::PrintToString(c.rtf);
}

}  // namespace

TEST(RtfToText, EdgeCases) {
    run_cases({
        {R"({\rtf1\ansi Hello\par World})", "Hello\nWorld"},
        {R"({\rtf1{\fonttbl{\f0 Arial;}}Hi})", "Hi"},
        {R"({\rtf1{\*\generator x;}Hi})", "Hi"},
        {R"({ \fonttbl x})", " x"},
        {R"(\'e9)", U(0xE9)},
        {R"(\'80)", U(0x20AC)},
        {R"(\'81)", " "},
        {R"(\'zz)", ""},
        {R"(\'+f)", U(0x0F)},
        {R"(\u8212?)", U(0x2014)},
        {R"(\u8212 ?)", U(0x2014)},
        {R"(\u-4064?)", U(0xF020)},
        {R"(\u8212\'97)", U(0x2014)},
        {R"(\u8212\par ?)", U(0x2014) + "\n"},
        {R"(\u-10179?\u-8704?)", ""},
        {R"(a\\b\{c\})", "a\\b{c}"},
        {R"(x\~y)", "x y"},
        {R"(x\-y)", "xy"},
        {"Hel\r\nlo", "Hello"},
        {R"(a\pard b)", "ab"},
        {R"(a\Par b)", "ab"},
        {"\\bin5 \x01\x02xyz", "\x01\x02xyz"},
        {"plain \xE9t\xE9 text", "plain " + U(0xE9) + "t" + U(0xE9) + " text"},
    });
}

TEST(RtfToText, ControlWordsAndParameters) {
    run_cases({
        {R"(a\row b\line c\sect d\page e)", "a\nb\nc\nd\ne"},
        {R"(a\tab b\cell c)", "a b c"},
        {R"(a\tab1 b)", "a b"},             // a parameter does not change the effect
        {R"(a\par-5 b)", "a\nb"},
        {R"(a\b0  b)", "a b"},              // only one space is the delimiter
        {R"(a\b0x)", "ax"},
        {R"(a\b-x)", "ax"},                 // "-" alone: no value, still consumed
        {R"(a\par)", "a\n"},                // word at the end of the bytes
        {R"(a\par12)", "a\n"},
        {R"(a\par\par b)", "a\n\nb"},
        {"a\\par\nb", "a\nb"},
        {R"(\uc1\u233?e)", U(0xE9) + "e"},
        {R"(\uc2\u233??e)", U(0xE9) + "?e"},  // the fallback is one character, whatever uc says
        {R"(\u65)", "A"},                      // skip next pending to the end
        {R"(\u65\u66xy)", "ABy"},              // a single flag, not a count
        {R"(\u0?)", std::string("\0", 1)},
        {R"(\u-1?)", U(0xFFFF)},
        {R"(\u-65536?)", std::string("\0", 1)},
        {R"(\u-65537?x)", "x"},                // negative after the addition: nothing
        {R"(\u1114111?)", U(0x10FFFF)},
        {R"(\u1114112?x)", "x"},               // above U+10FFFF: nothing, fallback still dropped
        {R"(\u55296?x)", "x"},                 // a surrogate: nothing
        {R"(\u2147483647?x)", "x"},
        {R"(\u2147483648?x)", "?x"},           // out of range: no parameter, no escape
        {R"(\u-2147483648?x)", "x"},
        {R"(\u-2147483649?x)", "?x"},
        {R"(\u99999999999999999999?x)", "?x"},
        {R"(\u?x)", "?x"},
        {R"(\u-?x)", "?x"},
        {R"(\U65?)", "?"},                     // case-sensitive
        {R"(\u65{?}x)", "Ax"},                 // braces leave skip next pending
        {"\\u65\r\n?x", "Ax"},
        {R"(\u65\~?)", "A "},
        {R"(\u65\\?)", "A\\"},
        {R"(\u65\-?)", "A"},
        {R"(\u65\'zz?)", "A"},                 // a bad hex escape does not clear it
        {R"(\u65\'41\'42)", "AB"},
    });
}

TEST(RtfToText, DestinationsAndSkipping) {
    const char* destinations[] = {
        "info",      "pict",      "header",     "footer",       "object",            "fonttbl",
        "headerl",   "headerr",   "footerl",    "footerr",      "rsidtbl",           "mmathPr",
        "colortbl",  "xmlnstbl",  "themedata",  "datastore",    "listtable",         "generator",
        "stylesheet", "latentstyles", "listoverridetable", "colorschememapping",
    };
    for (const char* d : destinations) {
        EXPECT_EQ(rtf_to_text(std::string("a{\\") + d + " hidden{\\b more}\\par x}b"), "ab") << d;
        EXPECT_EQ(rtf_to_text(std::string("a{\\") + d + "1 hidden}b"), "ab") << d;
        // Not at group start: an ordinary (ignored) word.
        EXPECT_EQ(rtf_to_text(std::string("a{x\\") + d + " shown}b"), "axshownb") << d;
        EXPECT_EQ(rtf_to_text(std::string("a\\") + d + " shown b"), "ashown b") << d;
    }
    run_cases({
        {R"({\Info x}y)", "xy"},                // case-sensitive
        {R"({\infox x}y)", "xy"},
        {R"({\pic x}y)", "xy"},
        {"{\r\n\\info x}y", "xy"},                // a line break ends group start
        {R"({{\info x}}y)", "y"},
        {R"({\b\info x}y)", "xy"},              // a word before it ends group start
        {R"(a{\*\foo x{y}z}b)", "ab"},
        {R"(a{x\*y}b)", "axb"},                 // the asterisk need not start the group
        {R"(a{\*{\b x}\par y}b)", "ab"},
        {R"(a{\info{\*\x}{\fonttbl y}z}b)", "ab"},  // a destination inside does not move the skip depth
        {R"(a{\info x\u65?}?b)", "a?b"},          // skipped \u sets no skip next
        {R"(a{\info \'41}b)", "ab"},
        {R"(a{\info \\\{\}\~}b)", "ab"},
        {R"(\*x}y)", "y"},                        // skip depth 0, ended by a surplus brace
        {R"(}}}a{\info b}c)", "ac"},
        {R"(a{\info never closed)", "a"},
        {R"(a{\info {{{{}}}} still hidden}b)", "ab"},
    });
}

TEST(RtfToText, ControlSymbolsAndHexEscapes) {
    run_cases({
        {R"(a\_b\:c\|d)", "abcd"},
        {"a\\\r\nb", "ab"},                       // backslash before CR: both dropped, then LF ignored
        {"a\\\nb", "ab"},
        {"a\\ b", "ab"},
        {"a\\\xE9" "b", "ab"},
        {R"(\'41\'4a\'4A)", "AJJ"},
        {R"(\'-1x)", "x"},
        {R"(\' 1x)", "x"},
        {R"(\'+)", ""},                           // fewer than two bytes after the apostrophe
        {R"(a\'4)", "a"},
        {R"(a\')", "a"},
        {"a\\", "a"},
        {R"(\'++1x)", "1x"},
        {"\\'4\xE9x", "x"},
        {R"(\'0041)", std::string("\0", 1) + "41"},
        {R"(\'9d)", " "},
        {R"(\'ff)", U(0xFF)},
    });
}

TEST(RtfToText, RealisticDocument) {
    const std::string doc =
        "{\\rtf1\\ansi\\ansicpg1252\\deff0\\nouicompat\\deflang1033"
        "{\\fonttbl{\\f0\\fnil\\fcharset0 Calibri;}{\\f1\\fswiss Arial;}}\r\n"
        "{\\colortbl ;\\red255\\green0\\blue0;}\r\n"
        "{\\*\\generator Riched20 10.0.19041}\\viewkind4\\uc1 \r\n"
        "{\\info{\\title Secret title}{\\author Ann}}"
        "{\\stylesheet{\\s0 Normal;}}"
        "{\\header {\\pard Page header\\par}}"
        "\\pard\\sa200\\sl276\\slmult1\\f0\\fs22\\lang9 Caf\\'e9 cr\\u232\\'e8me \\b bold\\b0  text\\par\r\n"
        "{\\pict\\wmetafile8\\picw100 0123456789abcdef0123456789abcdef}"
        "Second \\tab line\\emdash{}\\u8212?end\\par\r\n"
        "\\trowd\\cellx1000\\cellx2000 A1\\cell B1\\cell\\row\r\n"
        "}\r\n";
    EXPECT_EQ(rtf_to_text(doc),
              "Caf" + U(0xE9) + " cr" + U(0xE8) + "me bold text\nSecond  line" + U(0x2014) + "end\nA1 B1 \n");
}

TEST(RtfToText, BadInputs) {
    // Not RTF at all: bytes as Windows-1252, without line breaks, braces and backslash sequences.
    EXPECT_EQ(rtf_to_text("Just\r\n some {text} with \\b stuff\x93" "q\x94"),
              "Just some text with stuff" + U(0x201C) + "q" + U(0x201D));
    EXPECT_EQ(rtf_to_text(""), "");
    EXPECT_EQ(rtf_to_text("{{{{"), "");
    EXPECT_EQ(rtf_to_text("}}}}"), "");
    EXPECT_EQ(rtf_to_text("\\"), "");
    EXPECT_EQ(rtf_to_text(std::string("\0a\0", 3)), std::string("\0a\0", 3));

    // Deep nesting, both ways, with no recursion and no growth of state.
    const std::size_t deep = 5'000'000;
    std::string nested = std::string(deep, '{') + "x" + std::string(deep, '}') + "y";
    EXPECT_EQ(rtf_to_text(nested), "xy");
    nested = std::string(deep, '{') + "\\info " + std::string(deep, '{') + "x" + std::string(2 * deep, '}') + "y";
    EXPECT_EQ(rtf_to_text(nested), "y");
    EXPECT_EQ(rtf_to_text(std::string(deep, '}') + "{\\info x}z"), "z");

    // Very long words and parameters.
    EXPECT_EQ(rtf_to_text(std::string("\\") + std::string(1'000'000, 'a') + " b"), "b");
    EXPECT_EQ(rtf_to_text("\\u" + std::string(1'000'000, '9') + "?b"), "?b");
    EXPECT_EQ(rtf_to_text("\\u-" + std::string(1'000'000, '0') + "65?b"), U(0xFFBF) + "b");

    // Truncated documents.
    const std::string doc = "{\\rtf1{\\fonttbl{\\f0 Arial;}}\\f0 Hello \\'e9\\u8212?\\par World}";
    for (std::size_t cut = 0; cut <= doc.size(); ++cut) {
        const std::string text = rtf_to_text(doc.substr(0, cut));
        EXPECT_TRUE(text::is_valid_utf8(text)) << cut;
        EXPECT_LE(text.size(), 3 * cut);
    }

    // Garbage: always valid UTF-8, at most three bytes out per byte in.
    std::mt19937 rng(42);
    const std::string alphabet = "{}\\'*~u-0123456789abcdefparinfo ?\r\n\x80\xE9";
    for (int iter = 0; iter < 2000; ++iter) {
        std::string g(static_cast<std::size_t>(rng() % 300), ' ');
        for (char& c : g) c = (rng() % 4 == 0) ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
        const std::string text = rtf_to_text(g);
        ASSERT_TRUE(text::is_valid_utf8(text)) << ::testing::PrintToString(g);
        ASSERT_LE(text.size(), 3 * g.size());
    }

    // A large input of high bytes: three bytes per byte at most.
    const std::string high(6'000'000, '\x80');
    EXPECT_EQ(rtf_to_text(high).size(), 18'000'000u);
}
