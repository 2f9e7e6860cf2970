// Unicode helpers over ICU, shared by every part of the core that reads names,
// queries or document text: character properties, UTF-8 decoding, trimming and
// the full default lower-case mapping. Every function has an ASCII fast path that
// gives exactly the results of the general path.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nalvo::text {

// Character properties from the Unicode Character Database.
bool is_white_space(char32_t c);   // White_Space
bool is_alphabetic(char32_t c);    // Alphabetic
bool is_lowercase(char32_t c);     // Lowercase
bool is_uppercase(char32_t c);     // Uppercase
bool is_numeric(char32_t c);       // general category Nd, Nl or No
inline bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

// Decodes the character that starts at byte i of s and advances i past it. An
// ill-formed sequence yields U+FFFD and advances by the bytes it spans (at least one).
char32_t next_char(std::string_view s, std::size_t& i);

// Appends the UTF-8 form of c (a scalar value; surrogates and values above
// U+10FFFF become U+FFFD).
void append_utf8(std::string& out, char32_t c);

bool is_valid_utf8(std::string_view s);

// s as valid UTF-8: every ill-formed sequence becomes U+FFFD (the lossy
// conversion of file names and paths, which on Linux are arbitrary bytes).
std::string to_utf8_lossy(std::string_view s);

// Removes White_Space characters from both ends.
std::string_view trim(std::string_view s);

// The full default lower-case mapping (root locale, not the user's): one
// character may become several, and a capital sigma at the end of a word becomes
// the final small sigma. Ill-formed input bytes are kept as they are.
std::string to_lower(std::string_view s);
// The same mapping, appended to out.
void append_lower(std::string& out, std::string_view s);

// Number of Unicode characters (scalar values) in s; ill-formed bytes count one each.
std::size_t char_count(std::string_view s);

}  // namespace nalvo::text
