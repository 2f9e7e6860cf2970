// One committed state of the index database, read through several connections
// at once: the name index's reading connection and helper connections to the
// same file, each in a read transaction that sees the same commit. The content
// query splits its full-text statements over them, so that a query matching a
// large share of the index is ranked on several threads.
//
// Helper connections are opened on first use, kept between searches (a few
// sets, one per database file) and closed by release_read_memory or when the
// process ends. Every connection reads the file through a memory map, which
// release_read_memory lets go. Whether all
// transactions see the same commit is checked on a further connection whose
// data version must not change while they begin; when it does, or when no
// helper can be opened (an in-memory database, a file that was replaced), the
// snapshot holds the main connection alone.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <functional>
#include <memory>
#include <vector>

namespace nalvo {

// The number of connections that a search reads through when the machine
// allows: one per hardware thread, at most 12.
unsigned default_read_parts();

// The smallest and the largest id of `files` as conn sees them ({0, -1} for an
// empty table); nothing when the statement fails. Reads one end of the table
// each, so it costs two index steps whatever the table's size.
std::optional<std::pair<std::int64_t, std::int64_t>> file_id_bounds(sqlite3* conn);

// The rowid ranges of n parts that together cover every rowid: the file ids
// from lo to hi cut in n equal spans, the first open below, the last above
// (one range when n is 1 or the span is shorter than n).
std::vector<std::pair<std::int64_t, std::int64_t>> rowid_ranges(std::int64_t lo, std::int64_t hi, std::size_t n);

// Lets go of what reading through conn keeps between searches: conn's memory
// map of the index file (whose pages count as the process's own while mapped)
// and its unused cache memory, and the helper connections to conn's file, which
// are closed. The next snapshot maps and opens them again. conn must be used by
// no other thread meanwhile and no snapshot of it may be alive (callers hold
// the name-index lock).
void release_read_memory(sqlite3* conn);

class ReadSnapshot {
public:
    // Begins a read transaction on conn and, when parts > 1, on up to parts - 1
    // helper connections to conn's file. conn must be in autocommit mode, must
    // outlive the snapshot and be used by no other thread meanwhile (callers
    // hold the name-index lock). When conn cannot begin its transaction, ok()
    // is false and nothing else was started. Call from one thread only.
    ReadSnapshot(sqlite3* conn, unsigned parts);
    // Ends every transaction; the helpers go back to the cache for the next search.
    ~ReadSnapshot();
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

    bool ok() const { return !conns_.empty(); }
    // The connections, the main one first, all on the same commit.
    const std::vector<sqlite3*>& conns() const { return conns_; }
    // Runs task(i) for every i in [0, n) with n at most conns().size() (task i
    // may use conns()[i] only) on the scan pool's threads and the caller's;
    // returns when all have finished.
    void run(std::size_t n, const std::function<void(std::size_t)>& task) const;

    struct Helpers;  // the helper connections of one file (read_snapshot.cpp)

private:
    std::vector<sqlite3*> conns_;
    std::unique_ptr<Helpers> helpers_;
};

}  // namespace nalvo
