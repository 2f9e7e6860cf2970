/*
 * Works through the edit-distance table one row per byte of a, keeping just three rows because an
 * adjacent exchange looks two rows back.
 */
#include "search/edit_distance.h"

#include <algorithm>
#include <memory>

namespace nalvo {

std::size_t bounded_edit_distance(std::string_view a, std::string_view b, std::size_t max) {
    const std::size_t la = a.size(), lb = b.size();
    // Each insertion or deletion changes the length by one, so the gap is a lower bound; passing
    // this also keeps the empty-string returns within max.
    if ((la > lb ? la - lb : lb - la) > max) return max + 1;
    if (la == 0) return lb;
    if (lb == 0) return la;

    // Three rows of lb + 1 counters; names and words are short, so the rows
    // normally live on the stack.
    constexpr std::size_t kStackCells = 3 * 129;
    std::size_t stack[kStackCells];
    std::unique_ptr<std::size_t[]> heap;
    std::size_t* cells = stack;
    const std::size_t w = lb + 1;
    if (3 * w > kStackCells) {
        heap = std::make_unique<std::size_t[]>(3 * w);
        cells = heap.get();
    }
    std::size_t* two_back = cells;
    std::size_t* prev = cells + w;
    std::size_t* cur = cells + 2 * w;
    for (std::size_t j = 0; j < w; ++j) {
        two_back[j] = 0;
        prev[j] = j;
    }

    for (std::size_t i = 1; i <= la; ++i) {
        cur[0] = i;
        std::size_t row_min = i;
        const char ai = a[i - 1];
        for (std::size_t j = 1; j <= lb; ++j) {
            std::size_t v = std::min(prev[j] + 1, cur[j - 1] + 1);
            v = std::min(v, prev[j - 1] + (ai != b[j - 1] ? 1 : 0));
            // For "ab" and "ba", the cell at i = 2, j = 2 becomes two_back[0] + 1 = 1 instead of
            // 2.
            if (i >= 2 && j >= 2 && ai == b[j - 2] && a[i - 2] == b[j - 1]) v = std::min(v, two_back[j - 2] + 1);
            cur[j] = v;
            row_min = std::min(row_min, v);
        }
        // Later rows cannot drop back to max, even by an exchange that skips this row.
        if (row_min > max) return max + 1;
        std::size_t* t = two_back;
        two_back = prev;
        prev = cur;
        cur = t;
    }
    // The rotation left the last filled row in prev.
    return prev[lb];
}

}  // namespace nalvo
