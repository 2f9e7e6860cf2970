// Legacy Word text scan: no parsing of the file's structure. The raw
// bytes are scanned twice for runs of prose-like characters, first as UTF-16
// little-endian code units at even offsets (runs of 8 characters or more), then
// as Windows-1252 bytes (runs of 12 UTF-8 bytes or more); keep_text_run keeps a
// run that is at least 60 % letters and holds a space, as one trimmed line.
#pragma once

#include <string>
#include <string_view>

namespace nalvo {

// The kept lines of both passes, each followed by a newline: pass 1's lines in
// file order, then pass 2's. Possibly empty; cannot fail.
std::string extract_legacy_doc_text(std::string_view bytes);

// Appends the run, trimmed of White_Space, and a newline to output when the run
// is non-empty, letters * 10 >= chars * 6 (letters: characters with the Unicode
// Alphabetic property) and it holds at least one U+0020; otherwise does nothing.
// run is UTF-8.
void keep_text_run(std::string_view run, std::string& output);

}  // namespace nalvo
