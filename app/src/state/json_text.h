// Writing JSON text by hand, for replies whose key order and number forms are
// fixed: strings with the usual escapes, floating-point numbers that read back
// as the same value, and null for what is absent or not finite.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nalvo {

// Appends raw as a JSON string: '"' and '\' escaped with '\', control
// characters as \b \t \n \f \r or \u00xx (lower-case hex), every other
// character kept as UTF-8; ill-formed bytes become U+FFFD, so the result is
// always valid JSON.
void append_json_string(std::string& out, std::string_view raw);

// Appends a string, or null when there is none.
void append_json_string_or_null(std::string& out, const std::optional<std::string>& text);

// Appends v with the fewest digits that read back as the same 64-bit number:
// plain decimals from 1e-6 up to 1e21, with ".0" when the value is whole
// ("1700000000.0", "0.5"), the exponent form beyond ("1.5e+300"); null when v
// is not finite.
void append_json_double(std::string& out, double v);

}  // namespace nalvo
