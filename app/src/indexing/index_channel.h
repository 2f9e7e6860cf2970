// The operations around the indexer channel: the watcher's handler, which
// turns each watcher event into a request; the full-scan request of "Rebuild
// Index"; and the reload of the in-memory name index after the indexer
// changed the database.
#pragma once

#include <cstdint>

#include "state/app_handle.h"
#include "state/index_msg.h"
#include "platform/fs_watcher.h"

namespace nalvo {

// Runs on the watcher's thread. A change event's whole path list becomes one
// Paths message (with the folders that it saw appear); an event with no paths and an error send nothing. A Rescan
// event (the system lost events, or some folder is unwatched) becomes a
// full-scan request, so that what was lost is found again; a Limited event
// (some folder could not be watched) becomes WatchLimited{true}, an
// AllWatched event WatchLimited{false}.
void on_watch_event(const IndexSender& sender, platform::WatchResult result);

// Sends a full-scan request when index start has stored a sender; otherwise
// does nothing.
void request_rebuild(const AppHandle& app);

// Reloads the stored name index under its lock; its number of entries, or 0
// when none is stored.
std::uint64_t reload_name_index(const AppHandle& app);

}  // namespace nalvo
