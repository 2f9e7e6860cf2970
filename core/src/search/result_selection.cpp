#include "search/result_selection.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "search/hits.h"
#include "search/scan_pool.h"

namespace nalvo {

namespace {

// a comes before b in the result order: a higher score, or the same score and
// produced earlier (the stable sort's tie rule).
template <typename T>
bool ranks_before(double a_score, T a_seq, double b_score, T b_seq) {
    if (total_order_less(b_score, a_score)) return true;
    if (total_order_less(a_score, b_score)) return false;
    return a_seq < b_seq;
}

}  // namespace

// The first `limit` results of the result order over every candidate: exactly
// what scoring each candidate with next_scored_result, in the map's order,
// sorting stably and cutting would keep, but without building a result for
// each of what may be a million candidates. A candidate is scored only when the
// largest score it could reach beats the worst one kept, and a result is built
// only for what is kept. Candidates that carry only a name score (nearly all,
// for a short prefix) are scored in chunks on the scan pool, each chunk keeping
// its own best; the others one by one; the best of all those are the best.
std::vector<RankedResult> best_results(CandidateMap& map, const NameIndex& index, double now, std::size_t limit,
                                       const SearchStop& stop) {
    struct Kept {
        double score;
        std::uint64_t seq;  // the candidate's place in the map's order
        std::int64_t id;
        double name_score;
        std::size_t rich;  // index into d.rich, or kPlain
    };
    constexpr std::size_t kPlain = static_cast<std::size_t>(-1);
    const auto better = [](const Kept& a, const Kept& b) { return ranks_before(a.score, a.seq, b.score, b.seq); };
    // Offers one scored candidate to a heap of at most `limit`, its top the
    // worst kept. A candidate that would rank after the worst kept even with
    // its score bound as score cannot enter; this holds in any processing
    // order, which the chunks need.
    const auto offer = [&](std::vector<Kept>& kept, const SearchHit& hit, std::uint64_t seq, std::int64_t id,
                           std::size_t rich, double mtime, std::int64_t opens, double last_opened,
                           std::uint64_t depth) {
        const bool full = kept.size() == limit;
        if (full && ranks_before(kept.front().score, kept.front().seq,
                                 final_score_bound(hit.name_score, hit.content_score, opens, last_opened), seq))
            return;
        const double score = final_score(hit.name_score, hit.content_score, mtime, opens, last_opened, depth, now);
        if (full) {
            if (!ranks_before(score, seq, kept.front().score, kept.front().seq)) return;
            std::pop_heap(kept.begin(), kept.end(), better);
            kept.pop_back();
        }
        kept.push_back(Kept{score, seq, id, hit.name_score, rich});
        std::push_heap(kept.begin(), kept.end(), better);
    };
    if (limit == 0) {
        map.take();
        return {};
    }

    CandidateMap::Drained d = map.take();
    const std::size_t n = d.by_pos.size();

    // The plain candidates, in chunks; a rich slot is left to the loop below.
    const std::size_t chunk = std::max<std::size_t>(64, n / (default_scan_pool().threads() * 4 + 1));
    const std::size_t chunks = (n + chunk - 1) / chunk;
    std::vector<std::vector<Kept>> per_chunk(chunks);
    default_scan_pool().run(chunks, [&](std::size_t c) {
        if (stop.requested()) return;
        const std::size_t begin = c * chunk, end = std::min(n, begin + chunk);
        auto rich = std::lower_bound(d.rich_slots.begin(), d.rich_slots.end(), begin);
        std::vector<Kept>& kept = per_chunk[c];
        kept.reserve(limit);
        SearchHit hit;
        for (std::size_t i = begin; i < end; ++i) {
            if (rich != d.rich_slots.end() && *rich == i) {
                ++rich;
                continue;
            }
            const NameEntry& e = index.entries[d.by_pos[i].pos];
            hit.name_score = d.by_pos[i].score;
            offer(kept, hit, i, e.id, kPlain, e.mtime, e.opens, e.last_opened, e.depth());
        }
    });
    std::vector<Kept> kept;
    for (auto& part : per_chunk) kept.insert(kept.end(), part.begin(), part.end());
    std::sort(kept.begin(), kept.end(), better);
    if (kept.size() > limit) kept.resize(limit);
    std::make_heap(kept.begin(), kept.end(), better);

    // The candidates with more than a name score: at their slot's place in the
    // map's order, or after every slot for ids outside the name index.
    for (std::size_t r = 0; r < d.rich.size(); ++r) {
        const auto& [id, hit] = d.rich[r];
        const std::uint64_t seq = r < d.rich_slots.size() ? d.rich_slots[r] : n + (r - d.rich_slots.size());
        if (const NameEntry* e = index.find(id)) {
            offer(kept, hit, seq, id, r, e->mtime, e->opens, e->last_opened, e->depth());
        } else if (hit.row) {
            offer(kept, hit, seq, id, r, hit.row->mtime, hit.row->opens, hit.row->last_opened, hit.row->depth);
        }  // else: no file data, no result
    }

    std::sort(kept.begin(), kept.end(), better);
    std::vector<RankedResult> out;
    out.reserve(kept.size());
    for (const Kept& k : kept) {
        SearchHit hit;
        if (k.rich == kPlain) hit.name_score = k.name_score;
        else hit = std::move(d.rich[k.rich].second);
        if (auto r = next_scored_result(k.id, std::move(hit), index, now)) out.push_back(std::move(*r));
    }
    return out;
}

// The `limit` files (not folders) of the index that the recent order puts
// first: what a stable sort of all of them would keep. The entries are split
// into chunks scanned at once on the scan pool; each chunk keeps its own best,
// and the best of those are the best of all.
std::vector<RankedResult> recent_results(const NameIndex& index, std::size_t limit) {
    struct Kept {
        double key;
        std::size_t pos;
    };
    const auto better = [](const Kept& a, const Kept& b) { return ranks_before(a.key, a.pos, b.key, b.pos); };
    const auto scan = [&](std::size_t begin, std::size_t end, std::vector<Kept>& kept) {
        kept.reserve(limit + 1);
        for (std::size_t pos = begin; pos < end; ++pos) {
            const NameEntry& e = index.entries[pos];
            if (e.is_dir()) continue;
            const double key = recent_key(e);
            if (kept.size() == limit) {
                if (!ranks_before(key, pos, kept.front().key, kept.front().pos)) continue;
                std::pop_heap(kept.begin(), kept.end(), better);
                kept.pop_back();
            }
            kept.push_back(Kept{key, pos});
            std::push_heap(kept.begin(), kept.end(), better);
        }
    };
    std::vector<Kept> all;
    if (limit > 0) {
        constexpr std::size_t kChunk = 1 << 16;
        const std::size_t n = index.entries.size();
        const std::size_t chunks = (n + kChunk - 1) / kChunk;
        std::vector<std::vector<Kept>> per_chunk(chunks);
        default_scan_pool().run(chunks,
                                [&](std::size_t c) { scan(c * kChunk, std::min(n, (c + 1) * kChunk), per_chunk[c]); });
        for (auto& part : per_chunk) all.insert(all.end(), part.begin(), part.end());
    }
    std::sort(all.begin(), all.end(), better);
    if (all.size() > limit) all.resize(limit);
    std::vector<RankedResult> out;
    out.reserve(all.size());
    for (const Kept& k : all) {
        const NameEntry& e = index.entries[k.pos];
        RankedResult r;
        r.id = e.id;
        r.path = std::string(e.path());
        r.name = std::string(e.name());
        r.mtime = e.mtime;
        r.is_dir = false;
        r.score = 0.0;
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace nalvo
