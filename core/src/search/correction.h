// The typo correction of a query's content words: each word that no indexed
// word begins with is replaced by the nearest term of the full-text
// vocabulary, when one lies close enough.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "search/name_index.h"
#include "search/search_stop.h"

namespace nalvo {

inline constexpr std::size_t kShortestCorrected = 4;  // characters; shorter words are never corrected
inline constexpr std::size_t kLongWord = 8;           // characters; from here a correction may be 2 edits away

// The content words with each unmatched word of 4 or more characters replaced
// by the nearest vocabulary term that begins with its first character (at most
// 1 edit away, 2 from 8 characters on; the term held by more files wins a tie,
// then the one that sorts first). changed tells whether any word was replaced.
struct CorrectedWords {
    std::vector<std::string> words;
    bool changed = false;
};
// Reads through the name index's connection; the caller holds the name-index
// lock. Once stop is requested the words not yet looked at stay as they are.
CorrectedWords correct_words(const NameIndex& index, const std::vector<std::string>& words,
                             const SearchStop& stop = {});

}  // namespace nalvo
