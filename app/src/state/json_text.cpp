/*
 * Appends JSON values to a string the caller owns, leaving its earlier content in place, so a
 * reply grows call by call; commas, colons and braces are the caller's to write.
 */
#include "state/json_text.h"

#include <charconv>
#include <cmath>

#include "text/unicode.h"

namespace nalvo {

void append_json_string(std::string& out, std::string_view raw) {
    static const char hex[] = "0123456789abcdef";
    // Holds the repaired text that raw then points into, so it must outlive the loop below.
    std::string valid;
    if (!text::is_valid_utf8(raw)) {
        valid = text::to_utf8_lossy(raw);
        raw = valid;
    }
    out += '"';
    for (const char ch : raw) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and wrongly pass the c
        // < 0x20 test.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

void append_json_string_or_null(std::string& out, const std::optional<std::string>& text) {
    if (text)
        append_json_string(out, *text);
    else
        out += "null";
}

void append_json_double(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // Plain decimals where JavaScript writes them (1e-6 up to 1e21), so that
    // times read as times; the exponent form beyond.
    const double magnitude = std::fabs(v);
    const bool plain = magnitude == 0.0 || (magnitude >= 1e-6 && magnitude < 1e21);
    char buf[64];
    const auto r = plain ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                         : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view digits(buf, static_cast<std::size_t>(r.ptr - buf));
    out += digits;
    // 1700000000 gains .0 and negative zero ends as -0.0; 1e+300 has an e already, and a suffix
    // after the exponent would make it invalid JSON.
    if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace nalvo
