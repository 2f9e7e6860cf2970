/*
 * Each region advances a cursor through its newest chunk and maps another chunk when a request
 * does not fit.
 */
#include "search/text_arena.h"

#include <algorithm>
#include <new>

namespace nalvo {

char* TextArena::Region::allocate(std::size_t n) {
    if (n > left) {
        // The old chunk's remaining bytes stay unused; a request above kChunk (1 MiB) sizes its
        // own chunk.
        const std::size_t size = whole_pages(std::max(n, kChunk));
        char* block = static_cast<char*>(map_pages(size));
        if (!block) throw std::bad_alloc();
        chunks.emplace_back(block, size);
        bytes += size;
        cur = block;
        left = size;
    }
    char* p = cur;
    cur += n;
    left -= n;
    return p;
}

void TextArena::Region::trim() {
    if (chunks.empty()) return;
    Chunk& last = chunks.back();
    const std::size_t used = static_cast<std::size_t>(cur - last.p);
    const std::size_t kept = whole_pages(used);
    unmap_tail(last.p, last.size, used);
    bytes -= last.size - kept;
    last.size = kept;
    // Forces the next non-empty request into a new chunk, not into unmapped pages.
    cur = nullptr;
    left = 0;
}

}  // namespace nalvo
