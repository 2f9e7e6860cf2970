// The two ways a search splits its (trimmed, lower-cased) query into words:
// name words, split at white space, and content words, split at every
// character that is not a letter or digit, with pieces of one character left
// out. Each function yields the next word after byte position pos and moves
// pos past it; nothing once the text is used up.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nalvo {

// The next piece between White_Space characters; runs of white space and white
// space at either end make no word.
std::optional<std::string> next_query_word(std::string_view text, std::size_t& pos);

// The next piece between characters that are neither Alphabetic nor numeric
// (Nd, Nl, No) of at least 2 characters (Unicode scalar values); shorter pieces
// are passed over.
std::optional<std::string> next_alnum_word(std::string_view text, std::size_t& pos);

// Every word that next (one of the two above) yields in text, in order.
std::vector<std::string> all_words(std::string_view text,
                                   std::optional<std::string> (*next)(std::string_view, std::size_t&));

}  // namespace nalvo
