// Fuzzes the XML text scanner with arbitrary member text (valid UTF-8 or not).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "extract/zip_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view xml(reinterpret_cast<const char*>(data), size);
    std::string out;
    nalvo::append_xml_text(xml, out);
    // The scanner only drops or shortens: every decoded reference is at most as
    // long as its text, and each tag yields at most one byte.
    if (out.size() > size) __builtin_trap();
    return 0;
}
