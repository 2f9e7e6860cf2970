// Which results a search shows: the best of its candidates in the result
// order, or for an empty query the files that the recent order puts first.
// Both keep exactly what scoring every candidate (or entry), sorting stably
// and cutting would keep, without building a result for each of what may be a
// million candidates; the scans run in chunks on the scan pool
// (search/scan_pool.h). Either may be called from any thread that has the
// name index to itself (the caller holds the name-index lock).
#pragma once

#include <cstddef>
#include <vector>

#include "search/candidate_map.h"
#include "search/name_index.h"
#include "search/ranking.h"
#include "search/search_stop.h"

namespace nalvo {

// The first `limit` results of the result order over every candidate of map,
// scored at now (seconds since 1970), which it takes (map is empty afterwards).
// A candidate is scored only when the largest score it could reach beats the
// worst one kept, and a result is built only for what is kept. Once stop is
// requested, what comes back is incomplete (the caller drops it).
std::vector<RankedResult> best_results(CandidateMap& map, const NameIndex& index, double now, std::size_t limit,
                                       const SearchStop& stop = {});

// The `limit` files (not folders) of the index that the recent order puts
// first, with score 0.
std::vector<RankedResult> recent_results(const NameIndex& index, std::size_t limit);

}  // namespace nalvo
