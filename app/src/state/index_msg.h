// The indexer channel's message and its two ends.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "platform/channel.h"

namespace nalvo {

struct IndexMsg {
    // The path list of one watcher event: full paths, never empty, duplicates
    // possible; new_folders names those of them that the watcher saw appear as
    // folders (created or moved in), whose contents the batch reads whole.
    struct Paths {
        std::vector<std::string> paths;
        std::vector<std::string> new_folders;
    };
    // A full-scan request; retry is true only for one sent by a retry thread.
    struct FullScan {
        bool retry = false;
    };
    // The watcher could not watch every folder (the system's limit on watches
    // is reached; limited true): live updates are limited, and the watcher
    // asks for full scans at a steady interval instead; or every folder is
    // watched again (limited false).
    struct WatchLimited {
        bool limited = true;
    };
    std::variant<Paths, FullScan, WatchLimited> value;
};

using IndexSender = Sender<IndexMsg>;
using IndexReceiver = Receiver<IndexMsg>;

}  // namespace nalvo
