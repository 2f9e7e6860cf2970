/*
 * Decodes UTF-8 and asks ICU for character properties and lower-casing, with direct answers for
 * ASCII. Lossy conversion, trimming and counting step through text with next_char and so meet
 * ill-formed bytes as U+FFFD. Lower-casing beyond ASCII works on the whole string instead, because
 * the mapping of a character can depend on its neighbours.
 */
#include "text/unicode.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

namespace nalvo::text {

namespace {
// Setting bit 0x20 maps A to Z (0x41 to 0x5A) onto a to z, so one range test covers both cases.
bool ascii_letter(char32_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
}  // namespace

bool is_white_space(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t c) {
    if (c < 0x80) return ascii_letter(c);
    return u_isUAlphabetic(static_cast<UChar32>(c));
}

bool is_lowercase(char32_t c) {
    if (c < 0x80) return c >= 'a' && c <= 'z';
    return u_isULowercase(static_cast<UChar32>(c));
}

bool is_uppercase(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z';
    return u_isUUppercase(static_cast<UChar32>(c));
}

bool is_numeric(char32_t c) {
    if (c < 0x80) return ascii_digit(c);
    const int8_t t = u_charType(static_cast<UChar32>(c));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// The caller must keep i below s.size(), since the byte at i is read at once.
char32_t next_char(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        ++i;
        return b;
    }
    int32_t pos = static_cast<int32_t>(i);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
    i = static_cast<std::size_t>(pos);
    // U8_NEXT gives a negative value for an ill-formed sequence but has still moved pos past it,
    // so loops over next_char keep advancing.
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        return;
    }
    // Replaced beforehand because U8_APPEND_UNSAFE does no checking of its own; four bytes hold
    // the longest form.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    char buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
    out.append(buf, static_cast<std::size_t>(n));
}

namespace {
// Length of the leading ASCII run of s, eight bytes at a time.
std::size_t ascii_prefix(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        // A set top bit marks a non-ASCII byte; the bytewise loop below then finds which of the
        // eight it is.
        if (w & 0x8080808080808080ULL) break;
        i += 8;
    }
    while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}
}  // namespace

bool is_valid_utf8(std::string_view s) {
    std::size_t i = ascii_prefix(s);
    const std::size_t n = s.size();
    while (i < n) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        int32_t pos = static_cast<int32_t>(i);
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(n), c);
        if (c < 0) return false;
        i = static_cast<std::size_t>(pos);
    }
    return true;
}

std::string to_utf8_lossy(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) append_utf8(out, next_char(s, i));
    return out;
}

std::string_view trim(std::string_view s) {
    // begin stays at s.size() until a character other than white space turns up, so white space
    // alone gives an empty view. end moves past each such character: in " a b " begin becomes 1
    // and end 4.
    std::size_t begin = s.size(), end = 0;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        if (!is_white_space(next_char(s, i))) {
            if (begin == s.size()) begin = start;
            end = i;
        }
    }
    return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

void append_lower(std::string& out, std::string_view s) {
    if (ascii_prefix(s) == s.size()) {
        const std::size_t at = out.size();
        out.resize(at + s.size());
        char* d = out.data() + at;
        for (std::size_t i = 0; i < s.size(); ++i) {
            const char ch = s[i];
            d[i] = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch;
        }
        return;
    }
    const std::size_t at = out.size();
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode err = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, nullptr,
                              err);
    // A failed mapping may have left part of its output behind, so out is cut back to its old
    // length and gets s unchanged.
    if (U_FAILURE(err)) {
        out.resize(at);
        out.append(s);
    }
}

std::string to_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    append_lower(out, s);
    return out;
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) next_char(s, i);
    return n;
}

}  // namespace nalvo::text
