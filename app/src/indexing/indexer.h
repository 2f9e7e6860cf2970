// The indexer thread: the only writer of the index database apart from the
// open counters. Its loop serves the indexer channel: a full-scan request runs
// a full scan; a path list starts a change batch, which collects further path
// lists for one second, then brings the index into line with what each path
// now is on disk in one transaction, and when anything changed reloads the
// name index, publishes the count and emits "index-changed". A folder that
// has no row or that the watcher saw appear is read whole, so rows left below
// an earlier folder of its name go; a root that went away loses its rows, and
// one that appeared again is read whole. Paths of any length are examined
// level by level, each relative to the one above it. While the watcher
// reports that live updates are limited (some folder has no watch for want of
// watches), every status line ends with a note that says so.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "extract/index_context.h"
#include "state/app_handle.h"
#include "state/index_msg.h"

namespace nalvo {

// How long a change batch collects further path lists: one second unless
// changed (tests shorten it). Any thread; the next batch takes the new value.
void set_batch_window(std::chrono::milliseconds window);
std::chrono::milliseconds batch_window();

// Runs until the channel reports its end (which does not happen while the
// thread keeps its own sender, unless the channel is closed).
void indexer_thread_main(AppHandle app, IndexReceiver receiver, IndexSender sender, IndexContext ctx);

// One change batch, started by the path list first. A full-scan request
// that arrives during the collection ends it and is put on postponed; a
// WatchLimited message is put there too, and the collection goes on.
void run_change_batch(const AppHandle& app, IndexReceiver& receiver, IndexContext& ctx,
                      std::deque<IndexMsg>& postponed, IndexMsg::Paths first);

}  // namespace nalvo
