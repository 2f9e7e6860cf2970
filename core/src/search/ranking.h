// The final score of a search candidate and the two orders in which searches
// list files: results by score, highest first, and the recent list (an empty
// query) by the later of modification and last open, latest first. Both
// compare doubles by their total order and sort stably.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "search/hits.h"
#include "search/name_index.h"

namespace nalvo {

struct RankedResult {
    std::int64_t id = 0;
    std::string path;
    std::string name;
    std::optional<std::string> snippet;
    double mtime = 0.0;
    bool is_dir = false;
    double score = 0.0;
};

// 2.5 × name + 1.6 × content + 0.5 × freshness (exp(−age days ÷ 60)) + 0.5 ×
// usage (min(ln(1 + opens) ÷ 3, 1)) + recency (0.3 × exp(−days since the last
// open ÷ 14), when opened) − 0.015 per level of depth beyond 2 (at most 0.15).
// now, mtime and last_opened are seconds since 1970.
double final_score(double name_score, double content_score, double mtime, std::int64_t opens, double last_opened,
                   std::uint64_t depth, double now);

// The highest final_score that a candidate with these scores and opens can
// reach for any mtime, last_opened time (0 or not, as given) and depth: what
// lets a search skip candidates that cannot enter its best results. Positive
// infinity when opens is negative (the usage term is then unbounded).
double final_score_bound(double name_score, double content_score, std::int64_t opens, double last_opened);

// The scored result of one candidate. The file data comes from the name
// index's entry for id when there is one, else from the candidate's row;
// nothing when neither is there.
std::optional<RankedResult> next_scored_result(std::int64_t id, SearchHit hit, const NameIndex& index, double now);

// The total order of doubles: −NaN < −∞ < … < −0 < +0 < … < +∞ < +NaN.
bool total_order_less(double a, double b);

// The result order: score, highest first; a stable sort with no second key.
// Keeps the first keep results of that order (all by default).
void sort_by_result_order(std::vector<RankedResult>& results, std::size_t keep = SIZE_MAX);

// The recent order's key of an entry: the larger of mtime and last_opened, a
// NaN on one side giving the other side's value.
double recent_key(const NameEntry& entry);
// The recent order: recent_key, latest first; stable, so equal keys keep the
// order of the list.
void sort_by_recent_order(std::vector<const NameEntry*>& entries);

}  // namespace nalvo
