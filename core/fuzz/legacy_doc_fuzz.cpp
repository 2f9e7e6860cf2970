// Fuzz target: extract_legacy_doc_text on any bytes. The text is
// valid UTF-8, made of non-empty trimmed lines each ended by a newline, and (as
// both passes turn one input byte into at most three output bytes plus a
// newline per line) at most 6 bytes per input byte, plus one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../tests/legacy_doc_reference.h"
#include "extract/legacy_doc.h"
#include "extract/text_decode.h"
#include "text/unicode.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = nalvo::extract_legacy_doc_text(bytes);
    check(text == nalvo::testing::reference_legacy_doc_text(bytes));
    check(nalvo::text::is_valid_utf8(text));
    check(text.size() <= 6 * size + 1);
    check(text.empty() || text.back() == '\n');
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        check(nl != std::string::npos && nl > start);
        const std::string_view line(text.data() + start, nl - start);
        check(nalvo::text::trim(line) == line);
        start = nl + 1;
    }
    // keep_text_run on the raw bytes (any UTF-8 or not) must be safe too.
    std::string out;
    nalvo::keep_text_run(bytes, out);
    check(out.empty() || out.back() == '\n');
    return 0;
}
