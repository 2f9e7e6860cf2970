/*
 * Collects one search's candidates in two stores and joins them on reading. Name scores of indexed
 * ids go into the sorted by_pos_, everything else into extra_; pos_of and find_pos lead from an id
 * to its slot, so that get, size and take see one candidate where both stores hold the id. The
 * binary search relies on raise_name_scores keeping positions ascending and unique.
 */
#include "search/candidate_map.h"

#include <algorithm>

namespace nalvo {

namespace {
// A NaN score compares false and leaves current as it is.
inline double raised(double current, double score) { return score > current ? score : current; }
}  // namespace

std::optional<std::uint32_t> CandidateMap::pos_of(std::int64_t id) const {
    const auto p = index_->id_to_pos.find(id);
    if (!p) return std::nullopt;
    return static_cast<std::uint32_t>(*p);
}

std::optional<std::size_t> CandidateMap::find_pos(std::uint32_t pos) const {
    const auto it = std::lower_bound(by_pos_.begin(), by_pos_.end(), pos,
                                     [](const PosScore& a, std::uint32_t p) { return a.pos < p; });
    if (it == by_pos_.end() || it->pos != pos) return std::nullopt;
    return static_cast<std::size_t>(it - by_pos_.begin());
}

// An id in both stores counts once: 5 pairs and 3 extras, 2 of them with a slot, make 6.
std::size_t CandidateMap::size() const {
    std::size_t n = by_pos_.size();
    for (const auto& [id, hit] : extra_) {
        const auto pos = pos_of(id);
        if (!pos || !find_pos(*pos)) ++n;
    }
    return n;
}

std::optional<SearchHit> CandidateMap::get(std::int64_t id) const {
    std::optional<SearchHit> out;
    if (const auto it = extra_.find(id); it != extra_.end()) out = it->second;
    if (const auto pos = pos_of(id)) {
        if (const auto slot = find_pos(*pos)) {
            if (!out) out.emplace();
            // by_pos_ has the valid name score; the one in extra_ is just the default when
            // merge_content made the entry.
            out->name_score = by_pos_[*slot].score;
        }
    }
    return out;
}

void CandidateMap::raise_name_score(std::int64_t id, double score) {
    const auto pos = pos_of(id);
    if (!pos) {
        auto& hit = extra_[id];
        hit.name_score = raised(hit.name_score, score);
        return;
    }
    // Each call merges into the whole list, so many scores belong in one raise_name_scores call.
    raise_name_scores({PosScore{*pos, score}});
}

// Leaves the name score alone, so it may run before or after name matching.
void CandidateMap::merge_content(std::int64_t id, ContentHit hit) {
    auto& h = extra_[id];
    h.content_score = hit.score;
    h.snippet = std::move(hit.snippet);
    h.row = std::move(hit.row);
}

void CandidateMap::raise_name_scores(std::vector<PosScore> in) {
    if (in.empty()) return;
    // A candidate that name matching inserts starts at 0.0 and is then raised.
    bool unique = true;
    for (std::size_t i = 0; i < in.size(); ++i) {
        in[i].score = raised(0.0, in[i].score);
        // Comparing neighbours finds repeats only because the input is sorted.
        if (i > 0 && in[i].pos == in[i - 1].pos) unique = false;
    }
    if (by_pos_.empty() && unique) {
        by_pos_ = std::move(in);
        return;
    }
    std::vector<PosScore> out;
    out.reserve(by_pos_.size() + in.size());
    auto push = [&out](const PosScore& p) {
        if (!out.empty() && out.back().pos == p.pos) out.back().score = raised(out.back().score, p.score);
        else out.push_back(p);
    };
    std::size_t i = 0, j = 0;
    while (i < by_pos_.size() || j < in.size()) {
        // Merging (2, 0.5), (7, 0.3) with (2, 0.8), (4, 0.1) gives (2, 0.8), (4, 0.1), (7, 0.3).
        if (j == in.size() || (i < by_pos_.size() && by_pos_[i].pos <= in[j].pos)) push(by_pos_[i++]);
        else push(in[j++]);
    }
    by_pos_ = std::move(out);
}

CandidateMap::Drained CandidateMap::take() {
    std::vector<std::pair<std::size_t, std::int64_t>> with_slot;
    std::vector<std::int64_t> alone;
    classify_extras(with_slot, alone);
    Drained d;
    d.rich.reserve(with_slot.size() + alone.size());
    for (const auto& [slot, id] : with_slot) {
        auto it = extra_.find(id);
        SearchHit hit = std::move(it->second);
        // Scores are read by slot here, before by_pos_ is moved out below.
        hit.name_score = by_pos_[slot].score;
        d.rich_slots.push_back(slot);
        d.rich.emplace_back(id, std::move(hit));
    }
    for (const std::int64_t id : alone) d.rich.emplace_back(id, std::move(extra_.find(id)->second));
    extra_.clear();
    d.by_pos = std::move(by_pos_);
    by_pos_.clear();
    return d;
}

void CandidateMap::classify_extras(std::vector<std::pair<std::size_t, std::int64_t>>& with_slot,
                                   std::vector<std::int64_t>& alone) const {
    for (const auto& [id, hit] : extra_) {
        const auto pos = pos_of(id);
        const auto slot = pos ? find_pos(*pos) : std::nullopt;
        if (slot) with_slot.emplace_back(*slot, id);
        else alone.push_back(id);
    }
    // Hash order is arbitrary; drain walks the slots with a single cursor and needs them
    // ascending.
    std::sort(with_slot.begin(), with_slot.end());
}

}  // namespace nalvo
