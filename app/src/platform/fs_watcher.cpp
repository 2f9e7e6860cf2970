#include "platform/fs_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/thread_start.h"
#include "extract/path_open.h"
#include "platform/dir_walker.h"
#include "text/path.h"

namespace nalvo::platform {

namespace {

constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                      IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_EXCL_UNLINK;

// The events after which a folder holds other entries than before.
constexpr std::uint32_t kEntriesChanged = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// A root's own watch also says when the root itself goes away.
constexpr std::uint32_t kRootGone = IN_DELETE_SELF | IN_MOVE_SELF;

// The watch on the nearest folder above a root that went away: a folder that
// appears there may be the root, or lie on the way to it. Added to any watch
// the folder has already.
constexpr std::uint32_t kAwaitMask = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | kRootGone | IN_MASK_ADD;

bool is_folder(const std::string& path) {
    struct stat st;
    return stat_path(path, true, st) && S_ISDIR(st.st_mode);
}

// The folder above path ("/" above a top-level name); path itself when it has
// none.
std::string parent_of(const std::string& path) { return std::string(text::path_parent(path)); }

// The first name of path below its ancestor folder.
std::string_view next_name(const std::string& folder, const std::string& path) {
    std::string_view rest = std::string_view(path).substr(folder.size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return rest.substr(0, rest.find('/'));
}

std::string join(const std::string& dir, std::string_view name) {
    std::string p = dir;
    if (p.empty() || p.back() != '/') p += '/';
    p += name;
    return p;
}

bool below_or_equal(const std::string& path, const std::string& base) {
    if (path.size() < base.size() || path.compare(0, base.size(), base) != 0) return false;
    return path.size() == base.size() || path[base.size()] == '/' || base.back() == '/';
}

// A refusal for want of watches: the per-user limit (ENOSPC) or kernel memory
// (ENOMEM). Such a folder is tried again later; other refusals (a folder that
// is gone or cannot be read) are not.
bool is_limit_error(int err) { return err == ENOSPC || err == ENOMEM; }

}  // namespace

struct FsWatcher::Impl {
    Handler handler;
    FolderFilter filter;
    std::chrono::milliseconds unwatched_interval{kUnwatchedRescanInterval};
    int inotify_fd = -1;
    int stop_fd = -1;
    int wake_fd = -1;  // tells the thread that the unwatched folders changed
    std::jthread thread;  // joined by the destructor, before the descriptors close

    std::mutex mutex;  // guards everything below
    std::unordered_map<int, std::string> folder_of_wd;
    std::map<std::string, int> wd_of_folder;
    std::size_t max_watches = 0;  // 0: only the system's limit
    // Folders refused for want of watches (with whether a link there is
    // followed, as for a root), and nothing below them is watched.
    std::map<std::string, bool> unwatched;
    std::set<std::string> roots;  // the paths given to watch()
    // Watches on the nearest folder above roots that went away, with the
    // folder and the roots awaited there.
    struct Awaiting {
        std::string folder;
        std::set<std::string> roots;
    };
    std::unordered_map<int, Awaiting> awaiting;
    std::chrono::steady_clock::time_point next_rescan{};
    bool said_limited = false;  // the caller was last told that some folder is unwatched

    ~Impl() {
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(stop_fd, &one, sizeof one);
            thread.join();
        }
        if (inotify_fd >= 0) ::close(inotify_fd);
        if (stop_fd >= 0) ::close(stop_fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    void wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
    }

    // inotify_add_watch of folder (following a link there only with follow).
    // A path longer than the system takes in one call is opened a piece at a
    // time, and the watch is added through this process's name for the
    // descriptor.
    int add_watch(const std::string& folder, bool follow, std::uint32_t mask) const {
        if (folder.size() <= kMaxPathPiece)
            return ::inotify_add_watch(inotify_fd, folder.c_str(), mask | (follow ? 0u : IN_DONT_FOLLOW));
        const int fd = open_path(folder, O_PATH | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
        if (fd < 0) return -1;
        const int wd = ::inotify_add_watch(inotify_fd, ("/proc/self/fd/" + std::to_string(fd)).c_str(), mask);
        const int err = errno;
        ::close(fd);
        errno = err;
        return wd;
    }

    // Adds one watch (mutex held). Returns the errno of a refusal, 0 on success.
    // A folder refused for want of watches is kept in `unwatched`.
    int add_one(const std::string& folder, bool follow) {
        int wd = add_watch(folder, follow, kFolderMask | (roots.count(folder) ? kRootGone : 0u));
        int err = wd < 0 ? errno : 0;
        if (wd >= 0 && max_watches != 0 && folder_of_wd.size() >= max_watches && !folder_of_wd.count(wd)) {
            // Past the cap a new watch is refused as the kernel refuses one past
            // its limit; a folder watched already keeps its watch.
            ::inotify_rm_watch(inotify_fd, wd);
            wd = -1;
            err = ENOSPC;
        }
        if (wd < 0) {
            if (is_limit_error(err)) {
                if (unwatched.empty()) {
                    next_rescan = std::chrono::steady_clock::now() + unwatched_interval;
                    wake();
                }
                unwatched[folder] = follow;
            }
            return err;
        }
        if (unwatched.erase(folder) && unwatched.empty()) wake();
        auto old = folder_of_wd.find(wd);
        if (old != folder_of_wd.end()) {
            // The same folder reached again (a rename we learnt late): the new
            // path replaces the old one.
            wd_of_folder.erase(old->second);
            old->second = folder;
        } else {
            folder_of_wd.emplace(wd, folder);
        }
        wd_of_folder[folder] = wd;
        return 0;
    }

    // Watches every folder below top (mutex held). When found is given, the
    // paths of all entries seen below top are appended to it.
    void add_below(const std::string& top, std::vector<std::string>* found) {
        const WalkFilter take = [&](const ListedEntry& e) {
            if (found) return true;
            return (e.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        };
        const WalkVisit visit = [&](const std::string& path, const FileMeta& meta) {
            if (found) found->push_back(path);
            if (!(meta.attributes & FILE_ATTRIBUTE_DIRECTORY) || is_link(meta)) return false;
            const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
            if (filter && !filter(name)) return false;
            return add_one(path, false) == 0;
        };
        walk_tree(top, take, visit);
    }

    // Tries the unwatched folders again, parents first (mutex held): a folder
    // that can be watched now is watched with what lies below it; one that is
    // refused for another reason than want of watches is dropped.
    void pick_up_unwatched() {
        const auto folders = unwatched;  // add_one changes the map
        for (const auto& [folder, follow] : folders) {
            if (!unwatched.count(folder)) continue;
            const int err = add_one(folder, follow);
            if (err == 0) {
                add_below(folder, nullptr);
            } else if (!is_limit_error(err)) {
                unwatched.erase(folder);
            }
        }
    }

    // True when folder is, or lies below, a folder refused for want of
    // watches (mutex held): it is left to the pick-up of that folder.
    bool unwatched_at_or_above(const std::string& folder) const {
        if (unwatched.empty()) return false;
        for (std::size_t i = folder.find('/', 1); i != std::string::npos; i = folder.find('/', i + 1))
            if (unwatched.count(folder.substr(0, i))) return true;
        return unwatched.count(folder) != 0;
    }

    void forget_below(const std::string& folder) {
        for (auto it = unwatched.lower_bound(folder); it != unwatched.end();) {
            if (it->first.compare(0, folder.size(), folder) != 0) break;
            it = below_or_equal(it->first, folder) ? unwatched.erase(it) : std::next(it);
        }
        std::vector<int> gone;
        for (auto it = wd_of_folder.lower_bound(folder); it != wd_of_folder.end(); ++it) {
            if (it->first.compare(0, folder.size(), folder) != 0) break;
            if (below_or_equal(it->first, folder)) gone.push_back(it->second);
        }
        for (int wd : gone) {
            ::inotify_rm_watch(inotify_fd, wd);
            auto f = folder_of_wd.find(wd);
            if (f != folder_of_wd.end()) {
                wd_of_folder.erase(f->second);
                folder_of_wd.erase(f);
            }
        }
    }

    // A root went away (deleted, or moved: its watch followed it): its watches
    // and those below it go, and it is reported, so that its rows go too; then
    // it is awaited (mutex held).
    void root_gone(const std::string& root, WatchEvent& change) {
        forget_below(root);
        change.paths.push_back(root);
        settle_root(root, change);
    }

    // Stops awaiting root (mutex held); a watch that awaits nothing more and is
    // no folder's watch goes.
    void stop_awaiting(const std::string& root) {
        for (auto it = awaiting.begin(); it != awaiting.end();) {
            it->second.roots.erase(root);
            if (!it->second.roots.empty()) {
                ++it;
                continue;
            }
            if (!folder_of_wd.count(it->first)) ::inotify_rm_watch(inotify_fd, it->first);
            it = awaiting.erase(it);
        }
    }

    // A root that is there is watched with everything below it and reported
    // with what it holds, as a folder that appeared; one that is not is
    // awaited at the nearest folder above it that is there (mutex held).
    void settle_root(const std::string& root, WatchEvent& change) {
        // Each round goes at least one level deeper, unless folders on the way
        // vanish again as fast as they appear: then the last watch stays.
        for (int round = 0;; ++round) {
            stop_awaiting(root);
            if (is_folder(root)) {
                change.paths.push_back(root);
                change.new_folders.push_back(root);
                if (add_one(root, true) == 0) add_below(root, &change.paths);
                return;
            }
            std::string above = parent_of(root);
            while (above != parent_of(above) && !is_folder(above)) above = parent_of(above);
            const int wd = add_watch(above, true, kAwaitMask);
            if (wd < 0) return;  // left to the full scans, which watch every root they list
            Awaiting& a = awaiting[wd];
            a.folder = above;
            a.roots.insert(root);
            // The next folder on the way may have been made before the watch.
            if (round == 63 || !is_folder(join(above, next_name(above, root)))) return;
        }
    }

    // An event of a watch that awaits roots (mutex held): a folder made or
    // moved in on the way to one of them, or the awaited folder itself gone.
    void handle_awaiting(const struct inotify_event& ev, Awaiting& a, WatchEvent& change) {
        const bool gone = ev.mask & (kRootGone | IN_IGNORED);
        const std::string_view name = ev.len ? std::string_view(ev.name) : std::string_view();
        std::vector<std::string> affected;
        for (const std::string& root : a.roots)
            if (gone || (!name.empty() && next_name(a.folder, root) == name)) affected.push_back(root);
        if (ev.mask & IN_IGNORED) awaiting.erase(ev.wd);
        for (const std::string& root : affected) settle_root(root, change);
    }

    // While some folder is unwatched: at every tick of the interval the
    // unwatched folders are tried again and a rescan is asked for, which finds
    // what changed in them (and, after a pick-up, what changed before it).
    // The caller is told when some folder becomes unwatched and when every
    // folder is watched again, before the rescan of the same tick.
    void after_wake_or_events() {
        std::optional<WatchKind> notice;
        bool rescan = false;
        {
            std::lock_guard lock(mutex);
            if (!unwatched.empty() && std::chrono::steady_clock::now() >= next_rescan) {
                pick_up_unwatched();
                rescan = true;
                next_rescan = std::chrono::steady_clock::now() + unwatched_interval;
            }
            if (unwatched.empty() == said_limited) {
                said_limited = !said_limited;
                notice = said_limited ? WatchKind::Limited : WatchKind::AllWatched;
            }
        }
        if (notice) handler(WatchResult(WatchEvent{*notice, {}, {}}));
        if (rescan) handler(WatchResult(WatchEvent{WatchKind::Rescan, {}, {}}));
    }

    // Milliseconds until the next tick, or -1 while every folder is watched.
    int poll_timeout() {
        std::lock_guard lock(mutex);
        if (unwatched.empty()) return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_rescan - std::chrono::steady_clock::now());
        return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 24 * 3600 * 1000));
    }

    void run() {
        alignas(struct inotify_event) char buf[64 * 1024];
        struct pollfd fds[3] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 3, poll_timeout()) < 0) {
                if (errno == EINTR) continue;
                handler(Error{std::string("watcher poll failed: ") + std::strerror(errno)});
                return;
            }
            if (fds[1].revents) return;
            if (fds[2].revents & POLLIN) {
                std::uint64_t count;
                [[maybe_unused]] ssize_t r = ::read(wake_fd, &count, sizeof count);
            }
            if (!(fds[0].revents & POLLIN)) {
                after_wake_or_events();
                continue;
            }
            const ssize_t n = ::read(inotify_fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                handler(Error{std::string("watcher read failed: ") + std::strerror(errno)});
                return;
            }
            WatchEvent change;
            bool overflow = false;
            {
                std::lock_guard lock(mutex);
                std::vector<std::string> folders;  // whose entries changed, each once
                for (ssize_t pos = 0; pos < n;) {
                    const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + pos);
                    pos += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
                    handle(*ev, change, folders, overflow);
                }
                for (auto& f : folders) change.paths.push_back(std::move(f));
            }
            if (!change.paths.empty()) handler(WatchResult(std::move(change)));
            if (overflow) handler(WatchResult(WatchEvent{WatchKind::Rescan, {}, {}}));
            after_wake_or_events();
        }
    }

    void handle(const struct inotify_event& ev, WatchEvent& change, std::vector<std::string>& folders,
                bool& overflow) {
        std::vector<std::string>& paths = change.paths;
        if (ev.mask & IN_Q_OVERFLOW) {
            overflow = true;
            return;
        }
        if (auto a = awaiting.find(ev.wd); a != awaiting.end()) handle_awaiting(ev, a->second, change);
        auto folder = folder_of_wd.find(ev.wd);
        if (folder == folder_of_wd.end()) return;
        if ((ev.mask & kRootGone) && roots.count(folder->second)) {
            const std::string root = folder->second;
            root_gone(root, change);
            return;
        }
        if (ev.mask & kRootGone) return;  // another folder's: its parent's watch reports it
        if (ev.mask & IN_IGNORED) {
            // The folder's watch is gone (deleted, or its file system unmounted).
            wd_of_folder.erase(folder->second);
            folder_of_wd.erase(folder);
            return;
        }
        const std::string_view name = ev.len ? std::string_view(ev.name) : std::string_view();
        // An entry that appears or goes changes its folder's own time (and,
        // on some file systems, its size): the folder is reported too.
        if (!name.empty() && (ev.mask & kEntriesChanged) &&
            std::find(folders.begin(), folders.end(), folder->second) == folders.end())
            folders.push_back(folder->second);
        std::string path = name.empty() ? folder->second : join(folder->second, name);
        if ((ev.mask & IN_ISDIR) && !name.empty()) {
            if ((ev.mask & IN_ATTRIB) && !wd_of_folder.count(path) && (!filter || filter(name)) &&
                add_one(path, false) == 0) {
                // A folder that had no watch because it could not be read when
                // it was reached can be read now: what it holds is new to the
                // caller, as if it had just appeared.
                paths.push_back(path);
                change.new_folders.push_back(path);
                add_below(path, &paths);
                return;
            }
            if (ev.mask & IN_MOVED_FROM) forget_below(path);
            if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
                paths.push_back(path);
                change.new_folders.push_back(path);
                if ((!filter || filter(name)) && add_one(path, false) == 0) add_below(path, &paths);
                return;
            }
        }
        paths.push_back(std::move(path));
    }
};

FsWatcher::FsWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FsWatcher::~FsWatcher() = default;

Result<std::unique_ptr<FsWatcher>> FsWatcher::create(Handler handler, FolderFilter filter, WatchOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->handler = std::move(handler);
    impl->filter = std::move(filter);
    impl->max_watches = options.max_watches;
    impl->unwatched_interval = options.unwatched_rescan_interval;
    impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (impl->inotify_fd < 0) return Error{std::string("inotify_init1: ") + std::strerror(errno)};
    impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->stop_fd < 0) return Error{std::string("eventfd: ") + std::strerror(errno)};
    impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wake_fd < 0) return Error{std::string("eventfd: ") + std::strerror(errno)};
    Impl* raw = impl.get();
    auto thread = start_thread([raw] { raw->run(); });
    if (!thread) return thread.error();
    impl->thread = std::move(thread).value();
    return std::unique_ptr<FsWatcher>(new FsWatcher(std::move(impl)));
}

VoidResult FsWatcher::watch(const std::string& path) {
    std::lock_guard lock(impl_->mutex);
    impl_->roots.insert(path);
    if (const int err = impl_->add_one(path, true); err != 0)
        return Error{"cannot watch " + path + ": " + std::strerror(err)};
    impl_->add_below(path, nullptr);
    return ok_result();
}

void FsWatcher::watch_listed(const std::vector<std::string>& folders) {
    std::lock_guard lock(impl_->mutex);
    for (const std::string& folder : folders) {
        if (impl_->wd_of_folder.count(folder) || impl_->unwatched_at_or_above(folder)) continue;
        const bool root = impl_->roots.count(folder) != 0;
        if (impl_->add_one(folder, root) == 0 && root) impl_->stop_awaiting(folder);
    }
}

void FsWatcher::set_max_watches(std::size_t max_watches) {
    std::lock_guard lock(impl_->mutex);
    impl_->max_watches = max_watches;
}

}  // namespace nalvo::platform
