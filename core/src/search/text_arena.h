// The memory that the name index's entries point into.
#pragma once

#include <cstddef>
#include <vector>

#include "base/page_memory.h"

namespace nalvo {

// Owns the texts that entries point into; nothing in it ever moves. Paths and
// name records come from two separate regions, so that the name records of
// neighbouring entries lie next to each other. Each region is a list of
// chunks of pages; used by one thread at a time.
class TextArena {
public:
    TextArena() = default;
    TextArena(const TextArena&) = delete;
    TextArena& operator=(const TextArena&) = delete;

    char* allocate(std::size_t n) { return paths_.allocate(n); }
    char* allocate_name(std::size_t n) { return names_.allocate(n); }
    // Gives back the unused pages at the end of each region's last chunk;
    // later allocations start new chunks.
    void trim() {
        paths_.trim();
        names_.trim();
    }
    std::size_t memory_bytes() const { return paths_.bytes + names_.bytes; }

private:
    struct Chunk {
        char* p = nullptr;
        std::size_t size = 0;
        Chunk(char* p, std::size_t size) : p(p), size(size) {}
        Chunk(Chunk&& o) noexcept : p(o.p), size(o.size) { o.p = nullptr; }
        Chunk& operator=(Chunk&&) = delete;
        ~Chunk() { unmap_pages(p, size); }
    };
    struct Region {
        std::vector<Chunk> chunks;
        char* cur = nullptr;
        std::size_t left = 0;
        std::size_t bytes = 0;
        char* allocate(std::size_t n);
        void trim();
    };
    static constexpr std::size_t kChunk = 1 << 20;
    Region paths_, names_;
};

}  // namespace nalvo
