// A short change-batch window for the indexing tests (a header of its own, as
// only the tests that link the indexing layer may include it).
#pragma once

#include <chrono>

#include "indexing/indexer.h"

namespace nalvo::test {

// A short change-batch window for its lifetime, so that a batch that nothing
// more arrives for is applied at once; real() gives the one-second window
// back, for a test of what the collection gathers.
class ShortBatchWindow {
public:
    ShortBatchWindow() : usual_(batch_window()) { set_batch_window(std::chrono::milliseconds(20)); }
    ~ShortBatchWindow() { set_batch_window(usual_); }
    ShortBatchWindow(const ShortBatchWindow&) = delete;
    ShortBatchWindow& operator=(const ShortBatchWindow&) = delete;
    void real() { set_batch_window(usual_); }

private:
    std::chrono::milliseconds usual_;
};

}  // namespace nalvo::test
