// Plain-text file decoding: the capped, fully shared file read, the
// decoding rule for text files (byte-order marks, zero-byte test, UTF-8 check,
// Windows-1252 fallback, a sequence cut at the end), the UTF-16 decoder and the
// one-byte Windows-1252 step that the RTF and legacy Word extractors share.
// Text is always held as UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nalvo {

// The first min(file length, cap) bytes of the file at path, read through a plain
// read-only open (on Windows with full sharing: read, write and delete). None when
// the file cannot be opened, a read fails or the buffer cannot grow. A file longer
// than the cap yields its first cap bytes with no sign that it was cut.
std::optional<std::string> read_file_capped(const std::string& path, std::uint64_t cap);

// The text of a text file's bytes, or none (no bytes, or a zero byte among the
// first 4096 bytes after a UTF-8 mark). UTF-16 with a byte-order mark is decoded
// by decode_utf16_text; valid UTF-8 is returned unchanged; UTF-8 cut at the end
// loses the cut sequence; anything else is decoded whole as Windows-1252.
std::optional<std::string> decode_text_bytes(std::string_view bytes);

// The UTF-8 text of UTF-16 code units (the bytes after a byte-order mark), low
// byte first unless big_endian. An odd last byte is ignored; unpaired surrogates
// become U+FFFD; U+0000 is kept.
std::string decode_utf16_text(std::string_view bytes, bool big_endian);

// Appends the Windows-1252 character of byte (UTF-8, one to three bytes); the
// five undefined bytes 0x81, 0x8D, 0x8F, 0x90 and 0x9D become a space.
void push_cp1252_char(std::string& text, unsigned char byte);

}  // namespace nalvo
