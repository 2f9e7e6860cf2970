// Fuzz target: rtf_to_text on any bytes. The pass must end
// without deep recursion or unbounded growth: the text is valid UTF-8 (U+0000
// included) and holds at most three bytes per input byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "extract/rtf_text.h"
#include "text/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = nalvo::rtf_to_text(std::move(bytes));
    if (!nalvo::text::is_valid_utf8(text)) std::abort();
    if (text.size() > 3 * size) std::abort();
    return 0;
}
