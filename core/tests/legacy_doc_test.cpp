#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "extract/legacy_doc.h"
#include "legacy_doc_reference.h"
#include "extract/text_decode.h"
#include "text/unicode.h"

using namespace nalvo;

namespace {

std::string U(char32_t c) {
    std::string s;
    text::append_utf8(s, c);
    return s;
}

// UTF-16LE code units of a UTF-8 text (BMP only).
std::string utf16le(std::string_view s) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const char32_t c = text::next_char(s, i);
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>((c >> 8) & 0xFF));
    }
    return out;
}

std::string units(std::initializer_list<unsigned> us) {
    std::string out;
    for (unsigned u : us) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

const std::string kZeroUnit("\0\0", 2);

}  // namespace

TEST(KeepTextRun, Rules) {
    struct Case {
        std::string run;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"Hello world", "Hello world\n"},
        {"HelloWorld", ""},                              // no space
        {"a b c d e", ""},                               // 5 letters of 9: 50 < 54
        {"ab cd ef g", "ab cd ef g\n"},                  // 7 of 10: 70 >= 60
        {"abc de 1234", ""},                             // 5 of 11: 50 < 66
        {"abcdef 123", "abcdef 123\n"},                  // 6 of 10: exactly 60 %
        {"abcde 1234", ""},                              // 5 of 10
        {"   Hello world" + U(0xA0) + U(0xA0), "Hello world\n"},
        {"Hello" + U(0xA0) + "world", ""},               // a no-break space is no space here
        {"Hello\tworld", ""},
        {"Gr" + U(0xFC) + U(0xDF) + "e Stra" + U(0xDF) + "e", "Gr" + U(0xFC) + U(0xDF) + "e Stra" + U(0xDF) + "e\n"},
        {U(0x201C) + "Quoted text" + U(0x201D), "\xE2\x80\x9CQuoted text\xE2\x80\x9D\n"},
        {" x ", ""},                                     // 1 letter of 3 characters
        {"\xFF\xFE abc defg", "\xFF\xFE abc defg\n"},     // ill-formed bytes: non-letters; 7 of 11
        {"Hello world ", "Hello world\n"},
        {"Helloworld ", "Helloworld\n"},                 // the space that qualifies it may be trimmed
    };
    for (const auto& c : cases) {
        std::string out = "prefix\n";
        keep_text_run(c.run, out);
        EXPECT_EQ(out, "prefix\n" + c.want) << ::testing::PrintToString(c.run);
    }
}

TEST(ExtractLegacyDocText, EdgeCases) {
    // Hello world as UTF-16LE between two zero units: pass 1 finds it, pass 2 does not.
    EXPECT_EQ(extract_legacy_doc_text(kZeroUnit + utf16le("Hello world") + kZeroUnit), "Hello world\n");
    EXPECT_EQ(extract_legacy_doc_text(kZeroUnit + utf16le("HelloWorld") + kZeroUnit), "");
    EXPECT_EQ(extract_legacy_doc_text(kZeroUnit + utf16le("a b c d e") + kZeroUnit), "");
    // 7 accepted units: nothing, whatever they are.
    EXPECT_EQ(extract_legacy_doc_text(kZeroUnit + utf16le("Ab cdef") + kZeroUnit), "");
    EXPECT_EQ(extract_legacy_doc_text(kZeroUnit + utf16le("Ab cdefg") + kZeroUnit), "Ab cdefg\n");
    // Pass 2: 12 bytes qualify, 11 do not.
    EXPECT_EQ(extract_legacy_doc_text(std::string("\0Hello world!\0", 14)), "Hello world!\n");
    EXPECT_EQ(extract_legacy_doc_text(std::string("\0Hello world\0", 13)), "");
    // At the start and the end of the bytes, with no zero around them.
    EXPECT_EQ(extract_legacy_doc_text("Hello world!"), "Hello world!\n");
    // UTF-16 at an odd offset is not found by pass 1.
    EXPECT_EQ(extract_legacy_doc_text(std::string("\x01") + utf16le("Hello world") + kZeroUnit), "");
    // Three spaces, Hello world and two no-break spaces: the trim removes both kinds.
    EXPECT_EQ(extract_legacy_doc_text(kZeroUnit + utf16le("   Hello world" + U(0xA0) + U(0xA0)) + kZeroUnit),
              "Hello world\n");
    // A paragraph mark ends a run in both passes.
    EXPECT_EQ(extract_legacy_doc_text(kZeroUnit + utf16le("First paragraph\rSecond paragraph") + kZeroUnit),
              "First paragraph\nSecond paragraph\n");
    EXPECT_EQ(extract_legacy_doc_text(std::string("\0First paragraph\rSecond paragraph\0", 34)),
              "First paragraph\nSecond paragraph\n");
    // 0x80 and 0x85 end a pass-2 run; 0x93, 0x94 and 0xE9 stay in it.
    EXPECT_EQ(extract_legacy_doc_text("Price in euro\x80" "and more words"), "Price in euro\nand more words\n");
    EXPECT_EQ(extract_legacy_doc_text("Wait for it\x85" "and then some"), "and then some\n");
    EXPECT_EQ(extract_legacy_doc_text("\x93" "Caf\xE9 au lait\x94"),
              U(0x201C) + "Caf" + U(0xE9) + " au lait" + U(0x201D) + "\n");
    // 0x9D becomes a space in pass 2, and that space counts.
    EXPECT_EQ(extract_legacy_doc_text("Helloo\x9Dworld"), "Helloo world\n");
    // Pass 2 counts UTF-8 bytes: 6 characters from 0xA0..0xFF are 12 bytes.
    EXPECT_EQ(extract_legacy_doc_text("\xE9\xE9 \xE9\xE9\xE9"), "");            // 11 bytes
    EXPECT_EQ(extract_legacy_doc_text("\xE9\xE9 \xE9\xE9\xE9\xE9"), U(0xE9) + U(0xE9) + " " + U(0xE9) + U(0xE9) + U(0xE9) + U(0xE9) + "\n");
    // Text stored both ways: the UTF-16 lines first.
    EXPECT_EQ(extract_legacy_doc_text(std::string("\0\0", 2) + "8-bit words here" + std::string("\0\0", 2) +
                                      utf16le("Wide words there") + kZeroUnit),
              "Wide words there\n8-bit words here\n");
    EXPECT_EQ(extract_legacy_doc_text(utf16le("Same text twice") + kZeroUnit + std::string("\0Same text twice\0", 17)),
              "Same text twice\nSame text twice\n");
}

TEST(ExtractLegacyDocText, Pass1AcceptedUnits) {
    struct Case {
        unsigned unit;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {0x001F, false}, {0x0020, true},  {0x007E, true},  {0x007F, false}, {0x009F, false},
        {0x00A0, true},  {0x00E9, true},  {0x02FE, true},  {0x02FF, false}, {0x0391, false},
        {0x0416, false}, {0x200F, false}, {0x2010, true},  {0x2026, true},  {0x2027, false},
        {0x20AC, false}, {0x4E2D, false}, {0xD83D, false}, {0xFFFF, false}, {0x0009, false},
    };
    for (const auto& c : cases) {
        // "Text word" around the unit: accepted units join the two halves into one run.
        const std::string left = utf16le("Textwords and ");
        const std::string right = utf16le(" more words here");
        const std::string in = kZeroUnit + left + units({c.unit}) + right + kZeroUnit;
        const std::string got = extract_legacy_doc_text(in);
        if (c.accepted) {
            std::string mid;
            text::append_utf8(mid, c.unit);
            const std::string joined = "Textwords and " + mid + " more words here";
            std::string want;
            keep_text_run(joined, want);
            EXPECT_EQ(got, want) << std::hex << c.unit;
        } else {
            EXPECT_EQ(got, "Textwords and\nmore words here\n") << std::hex << c.unit;
        }
    }
}

TEST(ExtractLegacyDocText, Pass2AcceptedBytes) {
    for (int b = 0; b < 256; ++b) {
        const bool accepted = (b >= 0x20 && b <= 0x7E) || (b >= 0x91);
        std::string in = "\x01Left side words";
        in.push_back(static_cast<char>(b));
        in += "right side words\x01";
        const std::string got = extract_legacy_doc_text(in);
        if (accepted) {
            std::string run = "Left side words";
            push_cp1252_char(run, static_cast<unsigned char>(b));
            run += "right side words";
            std::string want;
            keep_text_run(run, want);
            EXPECT_EQ(got, want) << b;
        } else {
            EXPECT_EQ(got, "Left side words\nright side words\n") << b;
        }
    }
}

TEST(ExtractLegacyDocText, WordLikeFixture) {
    // A hand-built file in the shape of a Word 97 document: an OLE header, a FIB,
    // the text as 8-bit bytes in the WordDocument stream, a table stream with
    // style names as UTF-16, and a summary stream.
    std::string f;
    f += "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";                  // compound file signature
    f += std::string(24, '\0') + "\x3E\x00\x03\x00\xFE\xFF\x09\x00";
    f += std::string(512 - f.size(), '\xFF');
    f += "\xEC\xA5\xC1\x00" + std::string(28, '\0');          // FIB
    f += std::string(1024 - f.size(), '\0');
    f += "The quick brown fox jumps over the lazy dog.\r";
    f += "Second paragraph with caf\xE9 and \x93quotes\x94.\r";
    f += "Tab\tseparated\x07" "cells\x07\r";
    f += std::string(2048 - f.size(), '\0');
    f += utf16le("Normal") + kZeroUnit + utf16le("Heading 1") + kZeroUnit + utf16le("Default Paragraph Font") + kZeroUnit;
    f += std::string(3072 - f.size(), '\0');
    f += utf16le("Microsoft Office Word") + kZeroUnit;
    const std::string got = extract_legacy_doc_text(f);
    EXPECT_EQ(got,
              "Heading 1\n"
              "Default Paragraph Font\n"
              "Microsoft Office Word\n"
              "The quick brown fox jumps over the lazy dog.\n"
              "Second paragraph with caf" + U(0xE9) + " and " + U(0x201C) + "quotes" + U(0x201D) + ".\n");
}

TEST(ExtractLegacyDocText, MatchesTheStepByStepAlgorithm) {
    std::mt19937 rng(11);
    // Pieces that make runs start, end, pass and fail in both passes.
    const std::vector<std::string> pieces = {
        "Hello world", "  ", "\xA0", "\x9D", "\x93", "\x94", "\xE9", "\xFF", "\x80", "\x85", "\r", "\t",
        std::string("\0", 1), std::string("\0\0", 2), utf16le("Wide text run"), utf16le("  x  "),
        units({0xA0, 0xA0, 0x20}), units({0x2014, 0x2026, 0x2010}), units({0x0391, 0x03B1}), units({0x00E9, 0x0101}),
        units({0x02B0, 0x02FE, 0x02FF}), "abcdefghij", "12345", " ", "\x01",
    };
    for (int iter = 0; iter < 20000; ++iter) {
        std::string s;
        const int count = static_cast<int>(rng() % 16);
        for (int k = 0; k < count; ++k) s += pieces[rng() % pieces.size()];
        ASSERT_EQ(extract_legacy_doc_text(s), nalvo::testing::reference_legacy_doc_text(s)) << ::testing::PrintToString(s);
    }
    for (int iter = 0; iter < 500; ++iter) {
        std::string s(static_cast<std::size_t>(rng() % 2000), ' ');
        for (char& c : s) c = static_cast<char>(rng() % 2 ? 'a' + rng() % 26 : rng() % 4 ? ' ' : rng());
        ASSERT_EQ(extract_legacy_doc_text(s), nalvo::testing::reference_legacy_doc_text(s)) << ::testing::PrintToString(s);
    }
    // Runs of every length around the 64-position blocks of the scans, at every
    // alignment, in both encodings.
    for (int iter = 0; iter < 3000; ++iter) {
        std::string s;
        const std::size_t target = rng() % 600;
        while (s.size() < target) {
            const std::size_t len = rng() % 3 == 0 ? rng() % 140 : rng() % 16;
            std::string run;
            for (std::size_t k = 0; k < len; ++k) run.push_back(rng() % 5 == 0 ? ' ' : static_cast<char>('a' + rng() % 26));
            if (rng() % 2) s += run;
            else s += utf16le(run);
            const int gap = static_cast<int>(rng() % 4);
            for (int k = 0; k < gap; ++k) s.push_back(rng() % 2 ? '\0' : '\r');
        }
        ASSERT_EQ(extract_legacy_doc_text(s), nalvo::testing::reference_legacy_doc_text(s)) << ::testing::PrintToString(s);
    }
    // Every unit below 0x3000 between two accepted runs.
    for (unsigned u = 0; u < 0x3000; ++u) {
        const std::string s = utf16le("Some words ") + units({u}) + utf16le(" and more");
        ASSERT_EQ(extract_legacy_doc_text(s), nalvo::testing::reference_legacy_doc_text(s)) << u;
    }
}

TEST(ExtractLegacyDocText, BadInputs) {
    EXPECT_EQ(extract_legacy_doc_text(""), "");
    EXPECT_EQ(extract_legacy_doc_text("x"), "");
    EXPECT_EQ(extract_legacy_doc_text(std::string(100000, '\0')), "");
    // Garbage: the output is valid UTF-8, every line passes keep_text_run.
    std::mt19937 rng(5);
    for (int iter = 0; iter < 300; ++iter) {
        std::string g(static_cast<std::size_t>(rng() % 4000), ' ');
        for (char& c : g) c = static_cast<char>(rng() % 3 == 0 ? 'a' + rng() % 26 : rng() % 3 == 0 ? ' ' : rng());
        const std::string out = extract_legacy_doc_text(g);
        ASSERT_TRUE(text::is_valid_utf8(out));
        std::size_t start = 0;
        while (start < out.size()) {
            const std::size_t nl = out.find('\n', start);
            ASSERT_NE(nl, std::string::npos);
            const std::string line = out.substr(start, nl - start);
            ASSERT_FALSE(line.empty());
            ASSERT_EQ(text::trim(line), line);
            start = nl + 1;
        }
    }
    // A very long single run in each pass.
    std::string prose;
    while (prose.size() < 3'000'000) prose += "lorem ipsum dolor sit amet ";
    // Pass 1 reads the pairs of ASCII letters as units outside the accepted ranges.
    EXPECT_EQ(extract_legacy_doc_text(prose), std::string(text::trim(prose)) + "\n");
}
