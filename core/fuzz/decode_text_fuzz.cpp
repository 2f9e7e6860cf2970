// Fuzz target: decode_text_bytes and decode_utf16_text on any
// bytes. Checks what the decoder promises for every input: the text is valid UTF-8
// (U+0000 included), no larger than three bytes per input byte, valid UTF-8
// comes back unchanged, and the bulk paths agree with the byte-by-byte rule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "extract/text_decode.h"
#include "text/unicode.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto text = nalvo::decode_text_bytes(bytes);
    if (size == 0) check(!text.has_value());
    if (text) {
        check(nalvo::text::is_valid_utf8(*text));
        check(text->size() <= 3 * size);
        const bool bom16 = size >= 2 && ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF));
        const bool bom8 = !bom16 && size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF;
        const std::string_view rest = bom8 ? bytes.substr(3) : bytes;
        if (!bom16) {
            if (nalvo::text::is_valid_utf8(rest)) {
                check(*text == rest);
            } else if (text->size() < rest.size() && rest.size() - text->size() <= 3 &&
                       rest.substr(0, text->size()) == *text &&
                       static_cast<unsigned char>(rest[text->size()]) >= 0xC2) {
                // A sequence cut by the end: the valid text before it.
            } else {
                std::string cp;
                for (unsigned char b : rest) nalvo::push_cp1252_char(cp, b);
                check(*text == cp);
            }
        }
    }
    for (bool be : {false, true}) {
        const std::string u = nalvo::decode_utf16_text(bytes, be);
        check(nalvo::text::is_valid_utf8(u));
        check(u.size() <= 2 * size);
    }
    return 0;
}
