/*
 * Turns each watcher event into at most one message for the indexer, and reaches the shared sender
 * and name index only under their locks.
 */
#include "indexing/index_channel.h"

#include "state/shared.h"

namespace nalvo {

void on_watch_event(const IndexSender& sender, platform::WatchResult result) {
    if (!result) return;
    platform::WatchEvent& event = result.value();
    if (event.kind == platform::WatchKind::Rescan) {
        (void)sender.send(IndexMsg{IndexMsg::FullScan{false}});
        return;
    }
    if (event.kind == platform::WatchKind::Limited || event.kind == platform::WatchKind::AllWatched) {
        (void)sender.send(IndexMsg{IndexMsg::WatchLimited{event.kind == platform::WatchKind::Limited}});
        return;
    }
    // Tested after the kinds above, whose messages are sent whether or not the event carries
    // paths.
    if (event.paths.empty()) return;
    (void)sender.send(IndexMsg{IndexMsg::Paths{std::move(event.paths), std::move(event.new_folders)}});
}

void request_rebuild(const AppHandle& app) {
    auto sender = app.shared().command_sender.lock();
    if (*sender) (void)(*sender)->send(IndexMsg{IndexMsg::FullScan{false}});
}

std::uint64_t reload_name_index(const AppHandle& app) {
    auto index = app.shared().name_index.lock();
    if (!*index) return 0;
    // The lock is held for the whole load, so whoever takes it next finds the index complete.
    load_name_index(**index);
    return (*index)->entries.size();
}

}  // namespace nalvo
