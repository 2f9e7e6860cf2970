// Name matching: scores every entry of the name index against the query's name
// words and raises the candidates' name scores.
//
// Per word, the first rule that holds gives its score: the name starts with
// the word (1.0); a token starts with it (0.9); the name contains it (0.7);
// words of 1 or 2 bytes stop here; the word's bytes occur in order within a
// short stretch of the name (0.3 to 0.6); 3-byte words stop here; the word
// lies 1 edit (2 from 8 bytes on) from a token (0.6) or from a token's start
// (0.5). An entry matches when every word scores; its name score is the mean,
// plus 0.5 when the whole query is the name or the name without its
// extension. Lengths and comparisons count bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/candidate_map.h"
#include "search/name_index.h"
#include "search/scan_pool.h"
#include "search/search_stop.h"

namespace nalvo {

// Scores every entry of index against words (lower case, none empty) and
// raises the map's name scores; with no words it does nothing. map must belong
// to index. The scan is split across default_scan_pool(); the map comes out
// exactly as a scan of the entries in order would leave it. Once stop is
// requested the chunks not yet scanned are left out (the caller drops the map).
void match_names(const NameIndex& index, const std::vector<std::string>& words, CandidateMap& map,
                 const SearchStop& stop = {});
void match_names(const NameIndex& index, const std::vector<std::string>& words, CandidateMap& map,
                 ScanPool& pool, const SearchStop& stop = {});

// The name score of one entry for words joined into whole_query (the words with
// one space between them), or nothing when the entry does not match.
std::optional<double> entry_name_score(const NameEntry& entry, const std::vector<std::string>& words,
                                 std::string_view whole_query);

}  // namespace nalvo
