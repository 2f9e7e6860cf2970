#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "extract/text_decode.h"
#include "text/unicode.h"

using namespace nalvo;

namespace {

std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}

std::string U(char32_t c) {
    std::string s;
    text::append_utf8(s, c);
    return s;
}

// The decoding rule written out plainly, char by char, with ICU's UTF-8 check:
// the reference that the bulk decoder is compared with.
std::string cp1252_reference(std::string_view s) {
    std::string out;
    for (unsigned char b : s) push_cp1252_char(out, b);
    return out;
}

bool is_proper_prefix_of_valid_sequence(std::string_view tail) {
    // Some completion of tail to 2..4 bytes is a single well-formed character.
    for (std::size_t len = tail.size() + 1; len <= 4; ++len) {
        std::string s(tail);
        const std::size_t missing = len - tail.size();
        // Try every continuation byte for the first missing byte; the rest 0x80.
        for (int c = 0x80; c <= 0xBF; ++c) {
            std::string t = s;
            t.push_back(static_cast<char>(c));
            for (std::size_t k = 1; k < missing; ++k) t.push_back('\x80');
            if (text::is_valid_utf8(t) && text::char_count(t) == 1) return true;
        }
    }
    return false;
}

std::optional<std::string> decode_reference(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    const auto* u = reinterpret_cast<const unsigned char*>(bytes.data());
    if (bytes.size() >= 2 && u[0] == 0xFF && u[1] == 0xFE) return decode_utf16_text(bytes.substr(2), false);
    if (bytes.size() >= 2 && u[0] == 0xFE && u[1] == 0xFF) return decode_utf16_text(bytes.substr(2), true);
    std::string_view rest = bytes;
    if (bytes.size() >= 3 && u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF) rest.remove_prefix(3);
    if (rest.substr(0, 4096).find('\0') != std::string_view::npos) return std::nullopt;
    if (text::is_valid_utf8(rest)) return std::string(rest);
    // Cut at the end: the longest valid prefix followed by a proper prefix of a sequence.
    for (std::size_t cut = 1; cut <= 3 && cut <= rest.size(); ++cut) {
        const std::string_view head = rest.substr(0, rest.size() - cut);
        const std::string_view tail = rest.substr(rest.size() - cut);
        const auto lead = static_cast<unsigned char>(tail[0]);
        if (lead >= 0xC0 && text::is_valid_utf8(head) && is_proper_prefix_of_valid_sequence(tail))
            return std::string(head);
    }
    return cp1252_reference(rest);
}

std::string utf16_reference(std::string_view bytes, bool be) {
    std::vector<std::uint32_t> units;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        units.push_back(be ? (a << 8 | b) : (b << 8 | a));
    }
    std::string out;
    for (std::size_t k = 0; k < units.size(); ++k) {
        const std::uint32_t u = units[k];
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units.size() && units[k + 1] >= 0xDC00 && units[k + 1] <= 0xDFFF) {
            text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[k + 1] - 0xDC00));
            ++k;
        } else {
            text::append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);  // U+0000 kept
        }
    }
    return out;
}

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/nalvo_text_decode_XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name, const std::string& content) const {
        const std::string p = path_ + "/" + name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

TEST(PushCp1252Char, FollowsTheTable) {
    const std::vector<std::pair<int, char32_t>> cases = {
        {0x00, 0x0000}, {0x09, 0x0009}, {0x41, 0x0041}, {0x7F, 0x007F},
        {0x80, 0x20AC}, {0x81, 0x0020}, {0x82, 0x201A}, {0x83, 0x0192},
        {0x84, 0x201E}, {0x85, 0x2026}, {0x86, 0x2020}, {0x87, 0x2021},
        {0x88, 0x02C6}, {0x89, 0x2030}, {0x8A, 0x0160}, {0x8B, 0x2039},
        {0x8C, 0x0152}, {0x8D, 0x0020}, {0x8E, 0x017D}, {0x8F, 0x0020},
        {0x90, 0x0020}, {0x91, 0x2018}, {0x92, 0x2019}, {0x93, 0x201C},
        {0x94, 0x201D}, {0x95, 0x2022}, {0x96, 0x2013}, {0x97, 0x2014},
        {0x98, 0x02DC}, {0x99, 0x2122}, {0x9A, 0x0161}, {0x9B, 0x203A},
        {0x9C, 0x0153}, {0x9D, 0x0020}, {0x9E, 0x017E}, {0x9F, 0x0178},
        {0xA0, 0x00A0}, {0xA9, 0x00A9}, {0xE9, 0x00E9}, {0xFF, 0x00FF},
    };
    for (const auto& [byte, want] : cases) {
        std::string s = "x";
        push_cp1252_char(s, static_cast<unsigned char>(byte));
        EXPECT_EQ(s, std::string("x") + U(want)) << std::hex << byte;
    }
    // Latin-1 for every byte from 0xA0 on.
    for (int b = 0xA0; b <= 0xFF; ++b) {
        std::string s;
        push_cp1252_char(s, static_cast<unsigned char>(b));
        EXPECT_EQ(s, U(static_cast<char32_t>(b)));
    }
}

TEST(DecodeTextBytes, EdgeCases) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"", std::nullopt},
        {B({0x41}), "A"},
        {B({0x00}), std::nullopt},
        {B({0xA9}), U(0xA9)},                         // lone continuation byte: Windows-1252
        {B({0xE9}), ""},                              // lead byte cut off by the end
        {B({0x63, 0x61, 0x66, 0xE9}), "caf"},         // cut sequence, not Windows-1252
        {B({0x63, 0x61, 0x66, 0xE9, 0x20, 0x6F, 0x6B}), "caf" + U(0xE9) + " ok"},
        {B({0xFF, 0xFE}), ""},
        {B({0xFF, 0xFE, 0x41, 0x00, 0x42}), "A"},     // odd last byte dropped
        {B({0xFE, 0xFF, 0x00, 0x41}), "A"},
        {B({0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}), U(0x1F600)},
        {B({0xFF, 0xFE, 0x3D, 0xD8, 0x41, 0x00}), U(0xFFFD) + "A"},
        {B({0xFF, 0xFE, 0x00, 0xDE}), U(0xFFFD)},
        {B({0xFF, 0xFE, 0x00, 0x00, 0x41, 0x00}), std::string("\0A", 2)},  // no zero-byte test
        {B({0xFE, 0xFF, 0x00, 0x00}), std::string("\0", 1)},
        {B({0xEF, 0xBB, 0xBF, 0x61, 0x62, 0x63}), "abc"},
        {B({0xEF, 0xBB, 0xBF}), ""},
        {B({0xEF, 0xBB, 0xBF, 0x00}), std::nullopt},
        {B({0xEF, 0xBB}), ""},  // two bytes: no mark test, a cut sequence
        {B({0x80, 0x81, 0x8D, 0x8F, 0x90, 0x9D, 0x9F}), U(0x20AC) + "     " + U(0x0178)},
        {B({0xC3, 0xA9, 0x20, 0xE9, 0x20}), U(0xC3) + U(0xA9) + " " + U(0xE9) + " "},
        {"caf\xC3\xA9", "caf\xC3\xA9"},                // valid UTF-8 unchanged
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xF0\x9F\x98", "a"},                        // four-byte sequence cut after three
        {"a\xF0\x9F", "a"},
        {"a\xF0", "a"},
        {"a\xE2\x82", "a"},
        {"a\xF4\x90", "a" + U(0xF4) + " "},            // above U+10FFFF: invalid, not cut (0x90 is a space)
        {"a\xE0\x80", "a" + U(0xE0) + U(0x20AC)},      // overlong: invalid
        {"a\xED\xA0", "a" + U(0xED) + U(0xA0)},        // surrogate: invalid
        {"a\xC0", "a" + U(0xC0)},                      // C0 can never start a sequence
        {"a\xF5", "a" + U(0xF5)},
        {"\xE9t\xC3", U(0xE9) + "t" + U(0xC3)},        // invalid earlier: the cut end is Windows-1252 too
        {"\xFE\xFE", U(0xFE) + U(0xFE)},
        {"\xFF", U(0xFF)},                             // one byte: no mark test
        {"\xFE", U(0xFE)},
        {"line\r\n\tend", "line\r\n\tend"},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(::testing::PrintToString(in));
        EXPECT_EQ(decode_text_bytes(in), want);
        EXPECT_EQ(decode_reference(in), want);
    }
}

TEST(DecodeTextBytes, ZeroByteTestLooksAtTheFirst4096BytesOfTheRest) {
    std::string s(4095, 'a');
    s.push_back('\0');
    EXPECT_EQ(decode_text_bytes(s), std::nullopt);
    s = std::string(4096, 'a') + std::string("\0b", 2);
    EXPECT_EQ(decode_text_bytes(s), s);  // kept as U+0000
    // After a UTF-8 mark the count starts behind the mark.
    s = "\xEF\xBB\xBF" + std::string(4096, 'a') + std::string("\0", 1);
    EXPECT_EQ(decode_text_bytes(s), s.substr(3));
    s = "\xEF\xBB\xBF" + std::string(4095, 'a') + std::string("\0", 1);
    EXPECT_EQ(decode_text_bytes(s), std::nullopt);
    // A zero after 4096 bytes in a Windows-1252 file stays as U+0000 too.
    s = std::string(5000, 'x') + std::string("\0\xE9 ", 3);
    EXPECT_EQ(decode_text_bytes(s), std::string(5000, 'x') + std::string("\0", 1) + U(0xE9) + " ");
}

TEST(DecodeTextBytes, CapFallingInsideACharacter) {
    // A UTF-8 file of more than 2,000,000 bytes cut by the cap inside a character.
    std::string big;
    while (big.size() < 2'000'010) big += "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC ";
    for (std::size_t cap = 1'999'990; cap < 2'000'000; ++cap) {
        const std::string cut = big.substr(0, cap);
        const auto got = decode_text_bytes(cut);
        ASSERT_TRUE(got.has_value());
        // The text is the longest prefix that ends on a character boundary.
        std::size_t end = cap;
        while (end > 0 && (static_cast<unsigned char>(big[end]) & 0xC0) == 0x80) --end;
        EXPECT_EQ(*got, big.substr(0, end)) << cap;
    }
}

TEST(DecodeTextBytes, MatchesTheCharByCharReferenceOnRandomInputs) {
    std::mt19937 rng(1234);
    const std::vector<std::string> pieces = {
        "a", "Z", " ", "\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC3", "\xE2\x82", "\xF0\x9F",
        "\x80", "\xBF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF5", "\xFF", "\xFE", "\xEF\xBB\xBF",
        std::string("\0", 1), "0123456789abcdef", "\xE0\xA0\x80", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF",
    };
    for (int iter = 0; iter < 20000; ++iter) {
        std::string s;
        const int count = static_cast<int>(rng() % 12);
        for (int k = 0; k < count; ++k) s += pieces[rng() % pieces.size()];
        // Mostly-valid inputs: keep zero bytes out of most of them.
        if (iter % 4 != 0) std::erase(s, '\0');
        SCOPED_TRACE(::testing::PrintToString(s));
        ASSERT_EQ(decode_text_bytes(s), decode_reference(s));
    }
    // Random bytes, with long ASCII runs around them to exercise the bulk paths.
    for (int iter = 0; iter < 3000; ++iter) {
        std::string s(static_cast<std::size_t>(rng() % 100), 'q');
        const int count = static_cast<int>(rng() % 6);
        for (int k = 0; k < count; ++k) {
            s.push_back(static_cast<char>(rng() % 255 + 1));
            s.append(rng() % 40, 'w');
        }
        ASSERT_EQ(decode_text_bytes(s), decode_reference(s)) << ::testing::PrintToString(s);
    }
}

TEST(DecodeUtf16Text, Cases) {
    struct Case {
        std::string bytes;
        bool be;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"", false, ""},
        {B({0x41}), false, ""},
        {B({0x41, 0x00}), false, "A"},
        {B({0x00, 0x41}), true, "A"},
        {B({0xE9, 0x00}), false, U(0xE9)},
        {B({0xAC, 0x20}), false, U(0x20AC)},
        {B({0x3D, 0xD8, 0x00, 0xDE}), false, U(0x1F600)},
        {B({0xD8, 0x3D, 0xDE, 0x00}), true, U(0x1F600)},
        {B({0x3D, 0xD8}), false, U(0xFFFD)},
        {B({0x3D, 0xD8, 0x3D, 0xD8, 0x00, 0xDE}), false, U(0xFFFD) + U(0x1F600)},
        {B({0x00, 0xDE, 0x3D, 0xD8}), false, U(0xFFFD) + U(0xFFFD)},
        {B({0xFF, 0xDB, 0xFF, 0xDF}), false, U(0x10FFFF)},
        {B({0x00, 0xD8, 0x00, 0xDC}), false, U(0x10000)},
        {B({0xFF, 0xFF, 0xFE, 0xFF}), false, U(0xFFFF) + U(0xFFFE)},
        {B({0x00, 0x00, 0x41, 0x00, 0x7A}), false, std::string("\0A", 2)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_utf16_text(c.bytes, c.be), c.want) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(utf16_reference(c.bytes, c.be), c.want);
    }
    std::mt19937 rng(99);
    for (int iter = 0; iter < 5000; ++iter) {
        std::string s;
        const int len = static_cast<int>(rng() % 40);
        for (int k = 0; k < len; ++k) {
            const int r = static_cast<int>(rng() % 6);
            // Bias towards surrogate bytes and ASCII.
            s.push_back(static_cast<char>(r == 0 ? 0xD8 + rng() % 8 : r == 1 ? 0x00 : rng() % 256));
        }
        ASSERT_EQ(decode_utf16_text(s, false), utf16_reference(s, false));
        ASSERT_EQ(decode_utf16_text(s, true), utf16_reference(s, true));
    }
    // Long mostly-ASCII texts, so that the eight-unit blocks meet every kind of unit.
    for (int iter = 0; iter < 2000; ++iter) {
        std::string s;
        const int len = static_cast<int>(rng() % 100);
        for (int k = 0; k < len; ++k) {
            const unsigned r = rng() % 40;
            const unsigned u = r == 0 ? 0xD800 + rng() % 0x800 : r == 1 ? 0x80 + rng() % 0x80 : r == 2 ? rng() % 0x10000
                             : r == 3 ? 0x7F : r == 4 ? 0 : 0x20 + rng() % 0x5F;
            const bool be = iter % 2;
            s.push_back(static_cast<char>(be ? u >> 8 : u & 0xFF));
            s.push_back(static_cast<char>(be ? u & 0xFF : u >> 8));
        }
        if (rng() % 2) s.push_back('x');
        ASSERT_EQ(decode_utf16_text(s, iter % 2), utf16_reference(s, iter % 2)) << ::testing::PrintToString(s);
    }
}

TEST(DecodeTextBytes, BadInputs) {
    std::mt19937 rng(7);
    // Binary under a text extension: an ELF-like header with zero bytes is not text.
    std::string elf = "\x7F" "ELF\x02\x01\x01" + std::string(9, '\0') + "\x03\x00\x3E\x00";
    EXPECT_EQ(decode_text_bytes(elf), std::nullopt);
    // PNG signature followed by zero bytes.
    EXPECT_EQ(decode_text_bytes(std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16)), std::nullopt);
    // Garbage without zero bytes decodes as Windows-1252, one character per byte at least.
    for (int iter = 0; iter < 200; ++iter) {
        std::string g(static_cast<std::size_t>(rng() % 5000 + 1), ' ');
        for (char& c : g) c = static_cast<char>(rng() % 255 + 1);
        const auto got = decode_text_bytes(g);
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(text::is_valid_utf8(*got));
        EXPECT_LE(got->size(), 3 * g.size());
    }
    // A very long valid text and a very long Windows-1252 text.
    std::string longtext;
    while (longtext.size() < 3'000'000) longtext += "Ünïcödé text, ok. ";
    EXPECT_EQ(decode_text_bytes(longtext), longtext);
    std::string latin(2'000'000, '\xE9');
    const auto got = decode_text_bytes(latin);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), 4'000'000u);
    // Every 0x80..0x9F byte a long way into a file.
    std::string tail(100000, 'a');
    for (int b = 0x80; b <= 0x9F; ++b) tail.push_back(static_cast<char>(b));
    EXPECT_EQ(decode_text_bytes(tail), cp1252_reference(tail));
}

TEST(ReadFileCapped, ReadsTheFirstCapBytes) {
    TempDir dir;
    const std::string content = "Hello, world!\n";
    const std::string p = dir.file("a.txt", content);
    EXPECT_EQ(read_file_capped(p, 1000), content);
    EXPECT_EQ(read_file_capped(p, content.size()), content);
    EXPECT_EQ(read_file_capped(p, 5), "Hello");
    EXPECT_EQ(read_file_capped(p, 0), "");
    EXPECT_EQ(read_file_capped(dir.file("empty.txt", ""), 100), "");
}

TEST(ReadFileCapped, LargeFilesAndBinaryContent) {
    TempDir dir;
    std::string big;
    std::mt19937 rng(3);
    big.resize(5'000'123);
    for (char& c : big) c = static_cast<char>(rng());
    const std::string p = dir.file("big.bin", big);
    EXPECT_EQ(read_file_capped(p, 10'000'000), big);
    EXPECT_EQ(read_file_capped(p, 2'000'000), big.substr(0, 2'000'000));
    EXPECT_EQ(read_file_capped(p, 5'000'123), big);
    EXPECT_EQ(read_file_capped(p, 5'000'122), big.substr(0, 5'000'122));
    EXPECT_EQ(read_file_capped(p, UINT64_MAX), big);
}

TEST(ReadFileCapped, NoneWhenTheFileCannotBeOpenedOrRead) {
    TempDir dir;
    EXPECT_EQ(read_file_capped(dir.path() + "/missing.txt", 100), std::nullopt);
    EXPECT_EQ(read_file_capped("", 100), std::nullopt);
    EXPECT_EQ(read_file_capped(dir.path(), 100), std::nullopt);  // a folder: the read fails
    if (::geteuid() != 0) {
        const std::string p = dir.file("locked.txt", "secret");
        ::chmod(p.c_str(), 0);
        EXPECT_EQ(read_file_capped(p, 100), std::nullopt);
    }
}

TEST(ReadFileCapped, ReadsWhatAFileGrowingPastItsSizeHolds) {
    // The size taken at open is only a first guess: a file that grew is read to
    // its end (or the cap), one that shrank to its new end.
    TempDir dir;
    const std::string p = dir.file("grow.txt", std::string(100, 'a'));
    const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "bbbb", 4), 4);
    ::close(fd);
    EXPECT_EQ(read_file_capped(p, 1000), std::string(100, 'a') + "bbbb");
    EXPECT_EQ(read_file_capped("/proc/self/status", 1 << 20).value_or("").substr(0, 5), "Name:");
}

TEST(ReadFileCapped, ThenDecode) {
    TempDir dir;
    const std::string p = dir.file("u.txt", "\xEF\xBB\xBF" "caf\xC3\xA9");
    const auto bytes = read_file_capped(p, 2'000'000);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(decode_text_bytes(*bytes), "caf\xC3\xA9");
    // Capped inside the é: the cut sequence is dropped.
    EXPECT_EQ(decode_text_bytes(read_file_capped(p, 7).value()), "caf");
}
