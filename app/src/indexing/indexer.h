// The indexer thread: the only writer of the index database apart from the
// open counters. Its loop serves the indexer channel: a full-scan request runs
// a full scan; a path list starts a change batch, which collects further path
// lists for one second, then brings the index into line with what each path
// now is on disk in one transaction, and when anything changed reloads the
// name index, publishes the count and emits "index-changed". When the watcher
// reports that live updates are limited, the thread says so once in the status
// message, as soon as it has nothing else to do (so that the line of a full
// scan that is waiting does not hide it at once).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "extract/index_context.h"
#include "state/app_handle.h"
#include "indexing/index_msg.h"

namespace nalvo {

inline constexpr std::chrono::milliseconds kBatchWindow{1000};

// The status message that says live updates are limited, and why.
std::string live_updates_limited_text();

// Runs until the channel reports its end (which does not happen while the
// thread keeps its own sender, unless the channel is closed).
void indexer_thread_main(AppHandle app, IndexReceiver receiver, IndexSender sender, IndexContext ctx);

// One change batch, started by the path list first. A full-scan request
// that arrives during the collection ends it and is put on postponed; a
// WatchLimited message is put there too, and the collection goes on.
void run_change_batch(const AppHandle& app, IndexReceiver& receiver, IndexContext& ctx,
                      std::deque<IndexMsg>& postponed, IndexMsg::Paths first);

}  // namespace nalvo
