#include "search/ranking.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace nalvo {

namespace {
// x when x is greater than 0, else 0 (also for NaN).
inline double positive_part(double x) { return x > 0.0 ? x : 0.0; }

// Maps a double to an integer whose signed order is the total order.
inline std::int64_t total_order_key(double d) {
    auto k = std::bit_cast<std::int64_t>(d);
    return k ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(k >> 63) >> 1);
}
}  // namespace

bool total_order_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

double final_score(double name_score, double content_score, double mtime, std::int64_t opens, double last_opened,
                   std::uint64_t depth, double now) {
    const double freshness = std::exp(positive_part(now - mtime) / -86400.0 / 60.0);
    const double usage = std::min(std::log1p(static_cast<double>(opens)) / 3.0, 1.0);
    const double recency = last_opened > 0.0 ? 0.3 * std::exp(positive_part(now - last_opened) / -86400.0 / 14.0) : 0.0;
    const std::uint64_t beyond = depth > 2 ? depth - 2 : 0;
    const double penalty = std::min(0.015 * static_cast<double>(beyond), 0.15);
    return ((((2.5 * name_score + 1.6 * content_score) + 0.5 * freshness) + 0.5 * usage) + recency) - penalty;
}

double final_score_bound(double name_score, double content_score, std::int64_t opens, double last_opened) {
    if (opens < 0) return std::numeric_limits<double>::infinity();
    // freshness at most 1, usage 0 without opens and at most 1 with, recency 0
    // when never opened and at most 0.3, the depth penalty at least 0; the sum
    // is taken in final_score's order, and rounding keeps the order of sums.
    const double usage_max = opens > 0 ? 0.5 : 0.0;
    const double recency_max = last_opened > 0.0 ? 0.3 : 0.0;
    return (((2.5 * name_score + 1.6 * content_score) + 0.5) + usage_max) + recency_max;
}

std::optional<RankedResult> next_scored_result(std::int64_t id, SearchHit hit, const NameIndex& index, double now) {
    RankedResult r;
    r.id = id;
    double score;
    if (const NameEntry* e = index.find(id)) {
        r.path = std::string(e->path());
        r.name = std::string(e->name());
        r.mtime = e->mtime;
        r.is_dir = e->is_dir();
        score = final_score(hit.name_score, hit.content_score, e->mtime, e->opens, e->last_opened, e->depth(), now);
    } else if (hit.row) {
        HitRow& row = *hit.row;
        score = final_score(hit.name_score, hit.content_score, row.mtime, row.opens, row.last_opened, row.depth, now);
        r.path = std::move(row.path);
        r.name = std::move(row.name);
        r.mtime = row.mtime;
        r.is_dir = row.is_dir;
    } else {
        return std::nullopt;
    }
    r.snippet = std::move(hit.snippet);
    r.score = score;
    return r;
}

void sort_by_result_order(std::vector<RankedResult>& results, std::size_t keep) {
    // Sorting (key, position) pairs, the position breaking ties, gives the
    // stable order without moving the results more than once; the bitwise
    // complement of the key puts the highest score first.
    const std::size_t n = results.size();
    std::vector<std::pair<std::int64_t, std::size_t>> keys(n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = {~total_order_key(results[i].score), i};
    const std::size_t kept = std::min(keep, n);
    if (kept < n) {
        std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(kept), keys.end());
        keys.resize(kept);
    }
    std::sort(keys.begin(), keys.end());
    std::vector<RankedResult> out;
    out.reserve(kept);
    for (const auto& k : keys) out.push_back(std::move(results[k.second]));
    results = std::move(out);
}

double recent_key(const NameEntry& entry) {
    const double m = entry.mtime, o = entry.last_opened;
    if (std::isnan(m)) return o;
    if (std::isnan(o)) return m;
    return total_order_less(m, o) ? o : m;
}

void sort_by_recent_order(std::vector<const NameEntry*>& entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const NameEntry* a, const NameEntry* b) {
        return total_order_less(recent_key(*b), recent_key(*a));
    });
}

}  // namespace nalvo
