// A fixed pool of threads for splitting one scan of the name index into
// chunks. The threads are created once and wait between scans, so a query pays
// a wake-up, not a thread start. The calling thread works on chunks too.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace nalvo {

class ScanPool {
public:
    // threads counts the calling thread: 1 runs everything on the caller.
    explicit ScanPool(unsigned threads);
    ~ScanPool();
    ScanPool(const ScanPool&) = delete;
    ScanPool& operator=(const ScanPool&) = delete;

    unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }

    // Runs task(i) for every i in [0, n), each once, on the pool's threads and
    // the caller's; returns when all have finished. One run at a time: a second
    // caller waits for the first.
    void run(std::size_t n, const std::function<void(std::size_t)>& task);

private:
    struct Job;
    void worker_loop();

    std::mutex run_mutex_;  // one run at a time
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    Job* job_ = nullptr;
    std::uint64_t generation_ = 0;
    unsigned busy_ = 0;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

// The pool that name matching uses: one thread per hardware thread, created
// on first use and kept for the whole run.
ScanPool& default_scan_pool();

}  // namespace nalvo
