// The full scan's extraction pipeline: hands the scan's rows to the writer in
// walk order while the text of the files that have an extractor is extracted
// ahead of it on threads of its own (a row's other fields are cheap and are
// worked out on the caller's thread). At most kWindow entries are in hand at
// once, and at most kPreparedBytes of extracted text waits for the writer;
// files of more than kLargeFile bytes are extracted one at a time, so that
// reading ahead never holds several large files at once.
//
// One thread (the scan's) calls add, take and full; the extraction threads
// belong to the object and are stopped and joined when it goes. Without any
// extraction thread the text is extracted on the caller's thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "extract/file_meta.h"
#include "extract/index_writer.h"

namespace nalvo {

class RowPreparer {
public:
    static constexpr std::size_t kWindow = 256;
    static constexpr std::size_t kPreparedBytes = 64u << 20;
    static constexpr std::uint64_t kLargeFile = 8u << 20;
    static constexpr std::size_t kBatch = 32;

    RowPreparer();
    ~RowPreparer();
    RowPreparer(const RowPreparer&) = delete;
    RowPreparer& operator=(const RowPreparer&) = delete;

    bool full() const { return jobs_.size() >= kWindow; }

    // Takes the next entry to write. An entry whose text is not extracted needs
    // no thread: when nothing waits ahead of it, its row comes straight back to
    // be written now; otherwise it waits, ready, in its place.
    std::optional<IndexRow> add(const std::string& path, const FileMeta& meta);

    // The oldest entry's row when it is ready (or, with wait, once it is; the
    // caller prepares it itself when no thread has taken it yet).
    std::optional<IndexRow> take(bool wait);

private:
    struct Job {
        std::string path;
        FileMeta meta;
        IndexRow row;
        bool ready = false;
        bool claimed = false;  // its text is being extracted
    };

    static std::size_t text_bytes(const IndexRow& row) { return row.content ? row.content->size() : 0; }

    void push_ready(IndexRow row);
    // Claims job for the caller when its text is still to be extracted and
    // nobody has taken it (mu_ held).
    bool claim(Job& job);
    // The oldest job that still needs its text, claimed (mu_ held); null when
    // there is none.
    Job* claim_next();
    // An extraction thread's loop.
    void run();
    // Extracts a claimed job's text (mu_ not held) and marks it ready.
    void extract(Job& job);

    std::mutex mu_;
    std::condition_variable work_;   // threads: an entry to prepare, or the end
    std::condition_variable ready_;  // the writer: the oldest entry is ready
    std::mutex large_file_;
    std::deque<Job> jobs_;        // in the order added; the front is the oldest
    std::size_t next_ = 0;        // no job before this position still needs its text
    std::size_t to_extract_ = 0;  // jobs that need their text and are not claimed
    std::size_t prepared_bytes_ = 0;
    bool stopping_ = false;
    // Last, so that the threads are joined before anything they use goes.
    std::vector<std::jthread> threads_;
};

}  // namespace nalvo
