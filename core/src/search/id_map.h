// File id to entry position in the name index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/page_memory.h"

namespace nalvo {

// File id to entry position. Dense ids (SQLite's rowids usually are) use a
// direct table; scattered ids use open addressing.
class IdMap {
public:
    std::optional<std::size_t> find(std::int64_t id) const;
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // Builds the map from ids in position order; a later duplicate id takes over.
    static IdMap build(const std::vector<std::int64_t>& ids);
    std::size_t memory_bytes() const;

private:
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
    std::size_t count_ = 0;
    std::int64_t base_ = 0;
    std::vector<std::uint32_t, PageAllocator<std::uint32_t>> dense_;  // position by id - base_
    std::vector<std::int64_t, PageAllocator<std::int64_t>> keys_;     // open addressing, capacity a power of two
    std::vector<std::uint32_t, PageAllocator<std::uint32_t>> vals_;
};

}  // namespace nalvo
