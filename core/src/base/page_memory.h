// Memory taken from the system in whole pages and given back to it when it is
// freed, for the large blocks that live as long as a name index. The heap
// allocator keeps what is freed inside its heaps for later allocations, so a
// name index replaced there (one per change of the index) leaves the process
// as large as before, and the heaps grow with each reload that does not fit
// exactly where the last one was; blocks of pages do neither.
#pragma once

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <new>

namespace nalvo {

inline std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

inline std::size_t whole_pages(std::size_t n) { return (n + page_size() - 1) / page_size() * page_size(); }

// n bytes (rounded up to whole pages) of zeroed memory, touched only as it is
// used; null when the system refuses.
inline void* map_pages(std::size_t n) {
    void* p = ::mmap(nullptr, whole_pages(n), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// Gives back a block of map_pages(n).
inline void unmap_pages(void* p, std::size_t n) {
    if (p && n) ::munmap(p, whole_pages(n));
}

// Gives back the pages of a block of map_pages(n) that lie wholly past its
// first `keep` bytes; the block is then a block of map_pages(keep).
inline void unmap_tail(void* p, std::size_t n, std::size_t keep) {
    const std::size_t from = whole_pages(keep), to = whole_pages(n);
    if (p && to > from) ::munmap(static_cast<char*>(p) + from, to - from);
}

// An allocator for containers that may grow large: blocks of at least
// kPagesFrom bytes are blocks of pages, smaller ones come from the heap.
template <typename T>
struct PageAllocator {
    using value_type = T;
    static constexpr std::size_t kPagesFrom = 64 * 1024;

    PageAllocator() = default;
    template <typename U>
    PageAllocator(const PageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kPagesFrom) return static_cast<T*>(::operator new(bytes));
        void* p = map_pages(bytes);
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kPagesFrom) ::operator delete(p);
        else unmap_pages(p, bytes);
    }
    template <typename U>
    bool operator==(const PageAllocator<U>&) const noexcept {
        return true;
    }
};

// Lets every thread allocate from at most two heaps (the main one and one
// more) instead of a heap per thread. Each heap keeps the free memory at its
// end, and malloc_trim gives back only the main heap's end, so with a heap per
// thread (search threads, the indexer's helpers) the program stays as large
// as the most that each thread ever held; with four heaps a home of 190,000
// entries still keeps some 5 MB more when idle. The price: the threads of one
// search that allocate at the same moment (the content query's connections)
// wait a little for each other, a few milliseconds of processor time on real
// documents; with one heap they would wait much longer. Call at the start of
// the program, before any thread exists.
inline void limit_heaps() { (void)::mallopt(M_ARENA_MAX, 2); }

// Gives the heap's free memory back to the system: the pages of free blocks in
// every heap of the allocator (glibc's malloc_trim), which it otherwise keeps
// for later allocations. Costs a walk over the free blocks; any thread.
inline void give_back_free_heap() { (void)::malloc_trim(0); }

}  // namespace nalvo
