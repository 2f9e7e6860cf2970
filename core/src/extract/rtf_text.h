// RTF text: one forward pass over the bytes of an RTF document that
// keeps the visible body text, drops the destination groups (font, colour, style
// and list tables, pictures, objects, headers, footers, metadata and every \*
// group), maps a few control words to newlines and spaces and decodes
// hexadecimal and Unicode escapes. Any bytes give some text; nothing is checked
// or reported.
#pragma once

#include <string>

namespace nalvo {

// Takes over the bytes (released when the pass ends) and returns the UTF-8 text,
// possibly empty.
std::string rtf_to_text(std::string bytes);

}  // namespace nalvo
