#include "platform/fs_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/dir_walker.h"

namespace nalvo::platform {

namespace {

constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                      IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_EXCL_UNLINK;

// The events after which a folder holds other entries than before.
constexpr std::uint32_t kEntriesChanged = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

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

}  // namespace

struct FsWatcher::Impl {
    Handler handler;
    FolderFilter filter;
    int inotify_fd = -1;
    int stop_fd = -1;
    std::thread thread;

    std::mutex mutex;  // guards the two maps
    std::unordered_map<int, std::string> folder_of_wd;
    std::map<std::string, int> wd_of_folder;

    ~Impl() {
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(stop_fd, &one, sizeof one);
            thread.join();
        }
        if (inotify_fd >= 0) ::close(inotify_fd);
        if (stop_fd >= 0) ::close(stop_fd);
    }

    // Adds one watch (mutex held). Returns the errno of a refusal, 0 on success.
    int add_one(const std::string& folder, bool follow) {
        const std::uint32_t mask = kFolderMask | (follow ? 0u : static_cast<std::uint32_t>(IN_DONT_FOLLOW));
        const int wd = ::inotify_add_watch(inotify_fd, folder.c_str(), mask);
        if (wd < 0) return errno;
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

    void forget_below(const std::string& folder) {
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

    void run() {
        alignas(struct inotify_event) char buf[64 * 1024];
        struct pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                handler(Error{std::string("watcher poll failed: ") + std::strerror(errno)});
                return;
            }
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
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
                    handle(*ev, change.paths, folders, overflow);
                }
                for (auto& f : folders) change.paths.push_back(std::move(f));
            }
            if (!change.paths.empty()) handler(WatchResult(std::move(change)));
            if (overflow) handler(WatchResult(WatchEvent{WatchKind::Rescan, {}}));
        }
    }

    void handle(const struct inotify_event& ev, std::vector<std::string>& paths, std::vector<std::string>& folders,
                bool& overflow) {
        if (ev.mask & IN_Q_OVERFLOW) {
            overflow = true;
            return;
        }
        auto folder = folder_of_wd.find(ev.wd);
        if (folder == folder_of_wd.end()) return;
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
            if (ev.mask & IN_MOVED_FROM) forget_below(path);
            if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
                paths.push_back(path);
                if ((!filter || filter(name)) && add_one(path, false) == 0) add_below(path, &paths);
                return;
            }
        }
        paths.push_back(std::move(path));
    }
};

FsWatcher::FsWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FsWatcher::~FsWatcher() = default;

Result<std::unique_ptr<FsWatcher>> FsWatcher::create(Handler handler, FolderFilter filter) {
    auto impl = std::make_unique<Impl>();
    impl->handler = std::move(handler);
    impl->filter = std::move(filter);
    impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (impl->inotify_fd < 0) return Error{std::string("inotify_init1: ") + std::strerror(errno)};
    impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->stop_fd < 0) return Error{std::string("eventfd: ") + std::strerror(errno)};
    try {
        Impl* raw = impl.get();
        impl->thread = std::thread([raw] { raw->run(); });
    } catch (const std::system_error& e) {
        return Error{e.what()};
    }
    return std::unique_ptr<FsWatcher>(new FsWatcher(std::move(impl)));
}

VoidResult FsWatcher::watch(const std::string& path) {
    std::lock_guard lock(impl_->mutex);
    if (const int err = impl_->add_one(path, true); err != 0)
        return Error{"cannot watch " + path + ": " + std::strerror(err)};
    impl_->add_below(path, nullptr);
    return ok_result();
}

}  // namespace nalvo::platform
