#include "extract/text_decode.h"

namespace nalvo {

std::optional<std::string> read_file_capped(const std::string&, std::uint64_t) { return std::nullopt; }
std::optional<std::string> decode_text_bytes(std::string_view) { return std::nullopt; }
std::string decode_utf16_text(std::string_view, bool) { return {}; }
void push_cp1252_char(std::string&, unsigned char) {}

}  // namespace nalvo
