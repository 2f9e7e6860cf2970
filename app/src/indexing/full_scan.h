// The full scan: walks every root that can be listed, writes every entry that
// is new or whose modification time or size changed, deletes the rows of what
// is no longer found below the walked roots, reports progress and publishes
// its final status line. A root that cannot be listed keeps its rows, is named
// in `blocked`, and schedules a retry scan 15 seconds later (at most 40 in a
// row). Also the filtered walk used for roots and for new folders.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "extract/file_meta.h"
#include "extract/index_context.h"
#include "state/app_handle.h"
#include "state/index_msg.h"

namespace nalvo {

inline constexpr std::uint32_t kMaxRetriesInARow = 40;

// What one full scan did (for programs that measure it; the indexer ignores it).
struct FullScanSummary {
    std::uint64_t walked = 0;  // entries walked
    std::uint64_t failed = 0;  // entries that could not be saved
    std::uint64_t missing = 0; // roots that could not be listed
};

// Runs on the indexer thread. retry_count is the thread's count of retries
// scheduled in a row; retry is the request's flag.
FullScanSummary run_full_scan(const AppHandle& app, const IndexSender& sender, IndexContext& ctx,
                   std::uint32_t& retry_count, bool retry);

// Every entry below folder that the index keeps, depth first, each folder
// before its contents, with the metadata of the listing: entries whose name the
// skip rule rejects, hidden or system entries (and everything below them) and
// links are left out.
void walk_folder(const std::string& folder,
                 const std::function<void(const std::string& path, const FileMeta& meta)>& yield);

// Brings the rows below folder (not its own) into line with the disk, as a
// full scan does below a root: every entry that walk_folder yields is written
// when it has no row or its modification time or size differs, and every row
// below folder that the walk did not yield is deleted. Runs on the indexer
// thread inside the caller's transaction; true when a row was written or
// deleted.
bool sync_folder(IndexContext& ctx, const std::string& folder);

// Body of a retry thread: sleeps (15 s) and sends FullScan{retry = true}.
void rescan_retry_thread_main(IndexSender sender);

// The retry thread's sleep; 15 s unless changed (tests shorten it).
void set_rescan_retry_delay(std::chrono::milliseconds delay);
std::chrono::milliseconds rescan_retry_delay();

// The mtime that the index stores for a last-write FILETIME, as a change is detected by.
inline double stored_mtime(std::int64_t last_write) { return filetime_to_unix_seconds(last_write); }

// Whether a row's stored mtime and size are those of meta: an entry that
// matches its row is unchanged.
inline bool row_matches(double mtime, std::int64_t size, const FileMeta& meta) {
    return mtime == stored_mtime(meta.last_write) && size == static_cast<std::int64_t>(meta.size);
}

}  // namespace nalvo
