// The candidate map of one search: file id to SearchHit, built by name matching
// and by the merge of the content hits, then drained for scoring.
//
// Name matching can make a candidate of nearly every entry (a one-letter
// query), so the name scores of ids that the name index holds are kept as a
// sorted list of (entry position, score) pairs, which a parallel scan fills
// without hashing and which costs 16 bytes per candidate. Content data (at most
// a few hundred hits per search) and ids that the index does not hold live in a
// small hash map beside it. The map belongs to one NameIndex and must not
// outlive it; the caller holds the name-index lock throughout.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "search/hits.h"
#include "search/name_index.h"

namespace nalvo {

class CandidateMap {
public:
    explicit CandidateMap(const NameIndex& index) : index_(&index) {}

    const NameIndex& index() const { return *index_; }
    std::size_t size() const;
    bool empty() const { return by_pos_.empty() && extra_.empty(); }
    bool contains(std::int64_t id) const { return get(id).has_value(); }
    // A copy of the hit for id; nothing when the map does not hold id.
    std::optional<SearchHit> get(std::int64_t id) const;

    // Inserts a hit with both scores 0.0 for id when missing, then sets its
    // name_score to score when score is greater.
    void raise_name_score(std::int64_t id, double score);

    // Merges one content hit: the candidate's content_score, snippet (also when
    // absent) and row become the hit's; a missing candidate is inserted with
    // name_score 0.0.
    void merge_content(std::int64_t id, ContentHit hit);

    // raise_name_score for many entries of the index at once. Each pair names
    // the position in `entries` that id_to_pos gives for the entry's id; the
    // pairs are sorted by position (a position may repeat).
    struct PosScore {
        std::uint32_t pos;
        double score;
    };
    void raise_name_scores(std::vector<PosScore> sorted);

    // Calls f(id, SearchHit&&) once per candidate, in no defined order, moving
    // each hit out; the map is empty afterwards.
    template <typename F>
    void drain(F&& f);

    // The candidates in drain's order, for scoring many of them at once: the
    // name-scored positions (drain's first by_pos.size() calls, the hit being
    // just the name score unless the slot is listed in rich_slots), then the
    // hits that carry more, one per rich slot in slot order followed by the
    // ids outside by_pos (drain's remaining calls). The map is empty afterwards.
    struct Drained {
        std::vector<PosScore> by_pos;
        std::vector<std::size_t> rich_slots;
        std::vector<std::pair<std::int64_t, SearchHit>> rich;
    };
    Drained take();

private:
    std::int64_t id_at(std::uint32_t pos) const { return index_->entries[pos].id; }
    // The position of id in the index when the index holds it.
    std::optional<std::uint32_t> pos_of(std::int64_t id) const;
    // The index in by_pos_ of the pair for pos, when there is one.
    std::optional<std::size_t> find_pos(std::uint32_t pos) const;
    // Extra entries (ids and, for ids of the index, their slot in by_pos_ or
    // none), split for drain.
    void classify_extras(std::vector<std::pair<std::size_t, std::int64_t>>& with_slot,
                         std::vector<std::int64_t>& alone) const;

    const NameIndex* index_;
    // Name scores of ids of the index, by position, positions unique.
    std::vector<PosScore> by_pos_;
    // Content data of any id, and the name score of ids that the index does not
    // hold. For an id of the index its name score lives in by_pos_ when there.
    std::unordered_map<std::int64_t, SearchHit> extra_;
};

template <typename F>
void CandidateMap::drain(F&& f) {
    std::vector<std::pair<std::size_t, std::int64_t>> with_slot;
    std::vector<std::int64_t> alone;
    classify_extras(with_slot, alone);
    std::size_t next = 0;
    for (std::size_t i = 0; i < by_pos_.size(); ++i) {
        const std::int64_t id = id_at(by_pos_[i].pos);
        if (next < with_slot.size() && with_slot[next].first == i) {
            ++next;
            auto it = extra_.find(id);
            SearchHit hit = std::move(it->second);
            extra_.erase(it);
            hit.name_score = by_pos_[i].score;
            f(id, std::move(hit));
        } else {
            SearchHit hit;
            hit.name_score = by_pos_[i].score;
            f(id, std::move(hit));
        }
    }
    by_pos_.clear();
    for (const std::int64_t id : alone) {
        auto it = extra_.find(id);
        SearchHit hit = std::move(it->second);
        extra_.erase(it);
        f(id, std::move(hit));
    }
    extra_.clear();
}

}  // namespace nalvo
