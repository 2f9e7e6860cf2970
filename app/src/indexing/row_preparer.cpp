/*
 * Each entry passes through one queue, jobs_, that the calling thread fills at the back and
 * empties at the front, while extraction threads claim unprepared jobs from the oldest on. mu_
 * guards changes to the queue, its counters and the job flags, and is released during extraction.
 * take removes a job only once it is ready, so a claimed job stays in the queue until its text is
 * stored.
 */
#include "indexing/row_preparer.h"

#include <algorithm>
#include <utility>

#include "base/thread_start.h"

namespace nalvo {

RowPreparer::RowPreparer() {
    // One core is left for the caller: 8 cores give 5 - 1 = 4 threads, and an unknown count of 0
    // gives 2 - 1 = 1.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 5u) - 1;
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        auto thread = start_thread([this] { run(); });
        if (!thread) break;  // fewer threads; with none, text is extracted on the caller's thread
        threads_.push_back(std::move(thread).value());
    }
}

RowPreparer::~RowPreparer() {
    {
        std::lock_guard lock(mu_);
        // Set under mu_ so that a thread between testing its wait condition and falling asleep
        // cannot miss the wake-up.
        stopping_ = true;
    }
    work_.notify_all();
    // threads_, the last member, joins the threads first as the members go.
}

std::optional<IndexRow> RowPreparer::add(const std::string& path, const FileMeta& meta) {
    IndexRow fields = index_row_fields(path, meta);
    const bool extract = fields.named && extracts_content(fields.ext, meta);
    if (!extract && jobs_.empty()) return fields;
    if (!extract || threads_.empty()) {
        if (extract) fields.content = extract_content(path, fields.ext, meta);
        std::lock_guard lock(mu_);
        push_ready(std::move(fields));
        return std::nullopt;
    }
    bool wake;
    {
        std::lock_guard lock(mu_);
        jobs_.push_back(Job{path, meta, std::move(fields), false});
        ++to_extract_;
        // Threads are woken once per batch of entries, not for each one.
        wake = to_extract_ % kBatch == 1;
    }
    if (wake) work_.notify_one();
    return std::nullopt;
}

std::optional<IndexRow> RowPreparer::take(bool wait) {
    if (jobs_.empty()) return std::nullopt;  // only this thread adds and takes
    std::unique_lock lock(mu_);
    if (!jobs_.front().ready) {
        if (!wait) return std::nullopt;
        // Claiming the front here also prevents a deadlock: at the kPreparedBytes limit the
        // threads sleep, and only take lowers the total.
        if (claim(jobs_.front())) {
            lock.unlock();
            extract(jobs_.front());
            lock.lock();
        } else {
            ready_.wait(lock, [&] { return jobs_.front().ready; });
        }
    }
    IndexRow row = std::move(jobs_.front().row);
    jobs_.pop_front();
    // Removing the front shifts every position down by one, so next_ moves with it to keep naming
    // the same job.
    if (next_ > 0) --next_;
    const bool was_over = prepared_bytes_ >= kPreparedBytes;
    prepared_bytes_ -= text_bytes(row);
    // Only the crossing from over the limit to under it wakes the threads that paused for it.
    if (was_over && prepared_bytes_ < kPreparedBytes) work_.notify_all();
    return row;
}

void RowPreparer::push_ready(IndexRow row) {
    prepared_bytes_ += text_bytes(row);
    jobs_.push_back(Job{{}, {}, std::move(row), true});
}

bool RowPreparer::claim(Job& job) {
    if (job.ready || job.claimed) return false;
    job.claimed = true;
    --to_extract_;
    return true;
}

RowPreparer::Job* RowPreparer::claim_next() {
    while (next_ < jobs_.size() && !claim(jobs_[next_])) ++next_;
    if (next_ == jobs_.size()) return nullptr;
    return &jobs_[next_++];
}

void RowPreparer::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        work_.wait(lock, [&] { return stopping_ || (to_extract_ > 0 && prepared_bytes_ < kPreparedBytes); });
        if (stopping_) return;
        // Another thread only while a batch is left for it.
        if (to_extract_ > kBatch) work_.notify_one();
        Job* job = claim_next();
        if (!job) continue;
        lock.unlock();
        extract(*job);  // deque: the job stays put while others come and go
        lock.lock();
        if (job == &jobs_.front()) ready_.notify_one();
    }
}

void RowPreparer::extract(Job& job) {
    // Locked before mu_ is taken, so a thread queuing for a large file never blocks the others'
    // bookkeeping.
    std::unique_lock one_at_a_time(large_file_, std::defer_lock);
    if (job.meta.size > kLargeFile) one_at_a_time.lock();
    std::optional<std::string> content = extract_content(job.path, job.row.ext, job.meta);
    if (one_at_a_time.owns_lock()) one_at_a_time.unlock();
    std::lock_guard lock(mu_);
    job.row.content = std::move(content);
    job.ready = true;
    prepared_bytes_ += text_bytes(job.row);
}

}  // namespace nalvo
