// Bounded edit distance over bytes, for fuzzy name matching and the typo
// correction of the search command.
#pragma once

#include <cstddef>
#include <string_view>

namespace nalvo {

// The optimal string alignment distance of a and b (insertion, deletion,
// substitution of one byte and exchange of two adjacent bytes, each 1; no
// substring edited twice) when it is at most max; otherwise some number
// greater than max. Stops as soon as a whole row of the table exceeds max.
std::size_t bounded_edit_distance(std::string_view a, std::string_view b, std::size_t max);

}  // namespace nalvo
