// The recursive file-system watcher over inotify: one watch per folder, new
// folders watched as they appear, and its own thread that delivers the paths
// of each batch of changes as absolute paths: the entries that changed and,
// when entries appeared in a folder or left it, that folder (its own time
// changed with them). A folder that appears (created
// or moved in) is reported together with everything found in it while its
// watches are set up, since changes made before its watch existed produce no
// events. When the system's event queue overflows, events are lost; the
// watcher then delivers a Rescan event so that the caller can look at
// everything again.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nalvo::platform {

enum class WatchKind {
    Change,  // files or folders were created, changed, removed or renamed
    Rescan,  // events were lost; paths is empty
};

struct WatchEvent {
    WatchKind kind = WatchKind::Change;
    std::vector<std::string> paths;
};

using WatchResult = Result<WatchEvent>;

class FsWatcher {
public:
    // Called on the watcher's thread for every batch of events and every error.
    using Handler = std::function<void(WatchResult)>;
    // Says whether a folder (by its name) gets watches of its own; folders it
    // refuses are still reported, but nothing below them is watched.
    using FolderFilter = std::function<bool(std::string_view name)>;

    static Result<std::unique_ptr<FsWatcher>> create(Handler handler, FolderFilter filter = {});
    ~FsWatcher();
    FsWatcher(const FsWatcher&) = delete;
    FsWatcher& operator=(const FsWatcher&) = delete;

    // Watches path (a link is followed) and every folder below it. Fails when
    // path itself cannot be watched; a folder below it that the system refuses
    // to watch (for example past the watch limit) is passed over with what lies
    // below it. Returns once the watches are in place.
    VoidResult watch(const std::string& path);

    struct Impl;

private:
    explicit FsWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace nalvo::platform
