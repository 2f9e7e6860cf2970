/*
 * Maps ids to their positions in the list given to build, which picks one of two layouts from how
 * widely the ids spread. find tells the layouts apart by whether the direct table is empty, so
 * build must fill only one of them. In both, kEmpty marks a free slot and so cannot serve as a
 * position.
 */
#include "search/id_map.h"

#include <algorithm>
#include <bit>

namespace nalvo {

namespace {
inline std::uint64_t mix(std::int64_t id) {
    std::uint64_t x = static_cast<std::uint64_t>(id);
    // The table's mask keeps only low bits, so the shifts fold the high bits into them.
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
}
}  // namespace

IdMap IdMap::build(const std::vector<std::int64_t>& ids) {
    IdMap m;
    if (ids.empty()) return m;
    const auto [lo, hi] = std::minmax_element(ids.begin(), ids.end());
    // The 128-bit difference cannot overflow, even for ids at both ends of the 64-bit range.
    const auto range = static_cast<unsigned __int128>(static_cast<__int128>(*hi) - *lo) + 1;
    // Ids 5, 7 and 8 span 4 slots, within 2 * 3 + 1024, and go direct; ids 1 and 5000 span 5000,
    // above 1028, and are hashed.
    if (range <= 2 * static_cast<unsigned __int128>(ids.size()) + 1024) {
        m.base_ = *lo;
        m.dense_.assign(static_cast<std::size_t>(range), kEmpty);
        for (std::size_t p = 0; p < ids.size(); ++p) {
            auto& slot = m.dense_[static_cast<std::size_t>(static_cast<std::uint64_t>(ids[p] - m.base_))];
            if (slot == kEmpty) ++m.count_;
            slot = static_cast<std::uint32_t>(p);
        }
        return m;
    }
    // At least half the slots stay free, which ends every probe, including one for an absent id.
    const std::size_t cap = std::bit_ceil(ids.size() * 2);
    m.keys_.assign(cap, 0);
    m.vals_.assign(cap, kEmpty);
    for (std::size_t p = 0; p < ids.size(); ++p) {
        std::size_t h = mix(ids[p]) & (cap - 1);
        while (m.vals_[h] != kEmpty && m.keys_[h] != ids[p]) h = (h + 1) & (cap - 1);
        if (m.vals_[h] == kEmpty) ++m.count_;
        m.keys_[h] = ids[p];
        m.vals_[h] = static_cast<std::uint32_t>(p);
    }
    return m;
}

std::optional<std::size_t> IdMap::find(std::int64_t id) const {
    if (!dense_.empty()) {
        if (id < base_) return std::nullopt;
        const auto off = static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(base_);
        if (off >= dense_.size() || dense_[off] == kEmpty) return std::nullopt;
        return dense_[off];
    }
    if (vals_.empty()) return std::nullopt;
    const std::size_t mask = vals_.size() - 1;
    for (std::size_t h = mix(id) & mask;; h = (h + 1) & mask) {
        if (vals_[h] == kEmpty) return std::nullopt;
        if (keys_[h] == id) return vals_[h];
    }
}

std::size_t IdMap::memory_bytes() const { return dense_.capacity() * 4 + keys_.capacity() * 8 + vals_.capacity() * 4; }

}  // namespace nalvo
