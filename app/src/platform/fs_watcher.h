// The recursive file-system watcher over inotify: one watch per folder, new
// folders watched as they appear, and its own thread that delivers the paths
// of each batch of changes as absolute paths: the entries that changed and,
// when entries appeared in a folder or left it, that folder (its own time
// changed with them). A folder that appears (created
// or moved in) is reported together with everything found in it while its
// watches are set up, since changes made before its watch existed produce no
// events. When the system's event queue overflows, events are lost; the
// watcher then delivers a Rescan event so that the caller can look at
// everything again. Folders of any depth are watched, also those below the
// longest path that the system takes in one call.
//
// When the system refuses a watch for want of watches (the per-user limit
// fs.inotify.max_user_watches, which other programs share, or kernel memory),
// the folder and what lies below it get no events. The watcher keeps the
// promise that every change is reported or a rescan asked for: it delivers one
// Limited event when the first folder is refused, and one AllWatched event
// once every folder is watched again; while any folder stays unwatched it
// tries the refused folders again and delivers a Rescan event every
// kUnwatchedRescanInterval, so folders are picked up once watches are free.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nalvo::platform {

enum class WatchKind {
    Change,   // files or folders were created, changed, removed or renamed
    Rescan,   // events were lost, or some folder is unwatched; paths is empty
    Limited,     // the system refused to watch a folder for want of watches; paths is empty
    AllWatched,  // after Limited: every folder is watched again; paths is empty
};

// A folder that cannot be read when the watcher reaches it gets no watch; it
// is watched, and reported with what it holds as a folder that appeared, once
// a change of its mode makes it readable.
//
// A path given to watch() (a root) that goes away, deleted or moved away (its
// watch would follow it), loses its watches and those below it and is
// reported; the watcher then watches the nearest folder above it that is
// there, and once the root is made again it is watched with everything below
// it and reported with what it holds, as a folder that appeared.
//
// Five minutes: a change in an unwatched folder reaches the caller at most this
// late, and the rescans stay cheap; a full scan of an unchanged tree of
// 1,000,000 entries takes about 14 s here and an ordinary home a second or two,
// so at this rate they cost a few per cent of one core at most.
inline constexpr std::chrono::milliseconds kUnwatchedRescanInterval = std::chrono::minutes(5);

struct WatchOptions {
    // At most this many watches (0: only the system's limit); a watch past it
    // is refused as the system refuses one past its limit. For tests.
    std::size_t max_watches = 0;
    std::chrono::milliseconds unwatched_rescan_interval = kUnwatchedRescanInterval;
};

struct WatchEvent {
    WatchKind kind = WatchKind::Change;
    std::vector<std::string> paths;
    // Of paths, the folders that appeared (created or moved in): what they
    // hold is new as a whole, even where an entry of the same name was before.
    std::vector<std::string> new_folders;
};

using WatchResult = Result<WatchEvent>;

class FsWatcher {
public:
    // Called on the watcher's thread for every batch of events and every error.
    using Handler = std::function<void(WatchResult)>;
    // Says whether a folder (by its name) gets watches of its own; folders it
    // refuses are still reported, but nothing below them is watched.
    using FolderFilter = std::function<bool(std::string_view name)>;

    static Result<std::unique_ptr<FsWatcher>> create(Handler handler, FolderFilter filter = {},
                                                     WatchOptions options = {});
    ~FsWatcher();
    FsWatcher(const FsWatcher&) = delete;
    FsWatcher& operator=(const FsWatcher&) = delete;

    // Watches path (a link is followed) and every folder below it. Fails when
    // path itself cannot be watched (when for want of watches, it is tried
    // again as a refused folder below it is); a folder below it that the system
    // refuses to watch for another reason is passed over with what lies below
    // it. Returns once the watches are in place. Any thread.
    VoidResult watch(const std::string& path);

    // Watches each of folders that has no watch (a path given to watch() as
    // watch() does, following a link there; nothing below it: the caller names
    // every folder that it listed, parents first), so that a folder that could
    // not be read when the watcher reached it is watched once it can be.
    // Folders at or below one refused for want of watches are left to the
    // retries of that folder. Any thread.
    void watch_listed(const std::vector<std::string>& folders);

    // Changes the cap of WatchOptions (0: none); refused folders are tried
    // again at the next tick. Any thread.
    void set_max_watches(std::size_t max_watches);

    struct Impl;

private:
    explicit FsWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace nalvo::platform
