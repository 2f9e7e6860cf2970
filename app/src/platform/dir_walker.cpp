#include "platform/dir_walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "base/thread_start.h"
#include "extract/path_open.h"

namespace nalvo::platform {

namespace {

constexpr std::size_t kDentsBuffer = 64 * 1024;
// Entries listed ahead of the caller and not yet handed to it: listing pauses
// there and goes on once the caller has taken half of them.
constexpr std::size_t kListedAhead = 1 << 16;
constexpr unsigned kMaxListers = 8;

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A folder's raw listing, read whole before any entry is examined.
struct RawListing {
    std::string names;                  // every name followed by '\0'
    std::vector<std::uint32_t> offsets; // start of each name in names
    std::vector<unsigned char> types;   // d_type of each entry
};

bool read_listing(int fd, std::vector<char>& buf, RawListing& out) {
    for (;;) {
        const ssize_t n = ::getdents64(fd, buf.data(), buf.size());
        if (n == 0) return true;
        if (n < 0) return !out.offsets.empty();  // keep what was listed before the failure
        for (ssize_t pos = 0; pos < n;) {
            const auto* d = reinterpret_cast<const struct dirent64*>(buf.data() + pos);
            pos += d->d_reclen;
            const char* name = d->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            out.offsets.push_back(static_cast<std::uint32_t>(out.names.size()));
            out.names.append(name, std::strlen(name) + 1);
            out.types.push_back(d->d_type);
        }
    }
}

void type_attributes(mode_t mode, ListedEntry& e) {
    if (S_ISDIR(mode)) e.attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if (S_ISLNK(mode)) {
        e.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        e.reparse_tag = IO_REPARSE_TAG_SYMLINK;
    }
}

bool stat_entry(int dirfd, const char* name, struct statx& sx) {
    return ::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_SIZE | STATX_MTIME,
                   &sx) == 0 &&
           (sx.stx_mask & STATX_TYPE);
}

// Opens the folder at rel below dir_fd without following any link on the
// way. Without openat2 (kernels before 5.6) only the last component is guarded.
int open_beneath(int dir_fd, const std::string& rel, int flags) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_DIRECTORY | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    const long fd = ::syscall(SYS_openat2, dir_fd, rel.c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != E2BIG)) return static_cast<int>(fd);
    return ::openat(dir_fd, rel.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens the folder at rel below the start folder without following any link
// on the way, so that a folder replaced by a link since it was listed is not
// entered. A path longer than the system takes in one call is opened a piece
// at a time, each piece below the folder before it: two descriptors at most.
int open_below(int start_fd, const std::string& rel) {
    if (rel.size() <= kMaxPathPiece) return open_beneath(start_fd, rel, O_RDONLY);
    const std::vector<std::string_view> pieces = path_pieces(rel, kMaxPathPiece);
    int dir = start_fd;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const bool last = i + 1 == pieces.size();
        const int next = open_beneath(dir, std::string(pieces[i]), last ? O_RDONLY : O_PATH);
        if (dir != start_fd) ::close(dir);
        if (next < 0) return -1;
        dir = next;
    }
    return dir;
}

// One folder of the walk. Folders are listed ahead of the caller on lister
// threads, the earliest in walk order first; the caller takes each folder's
// entries when it reaches the folder, listing it itself when no lister has
// started on it yet.
struct Folder {
    enum class State { queued, listing, listed, dropped };

    struct Entry {
        std::uint32_t name = 0;     // offset in names
        FileMeta meta;
        bool folder = false;
        Folder* sub = nullptr;      // the folder's own listing, made when the listing ends
    };

    std::string rel;                 // path below the start folder; empty for the start folder
    std::vector<std::uint32_t> key;  // entry positions from the start folder: walk order is their order
    State state = State::queued;
    bool drop_when_listed = false;  // dropped while a lister had it
    std::string names;
    std::vector<Entry> entries;
};

struct LaterInWalk {
    bool operator()(const Folder* a, const Folder* b) const { return a->key > b->key; }
};

class Walk {
public:
    Walk(int start_fd, const WalkFilter& filter) : start_fd_(start_fd), filter_(filter) {
        root_ = add_folder(std::string(), {});
        listers_.reserve(max_listers_);  // so that keeping a started lister needs no allocation
    }

    ~Walk() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        work_.notify_all();
        // listers_, the last member, joins the listers first as the members go.
    }

    Folder* root() { return root_; }

    // Waits until f is listed, listing it on this thread when no lister has
    // taken it.
    void wait_listed(Folder* f, std::vector<char>& buf) {
        std::unique_lock lock(mu_);
        if (f->state == Folder::State::queued) {
            f->state = Folder::State::listing;
            lock.unlock();
            list(f, buf);
            lock.lock();
            finish(f);
            return;
        }
        listed_.wait(lock, [&] { return f->state == Folder::State::listed; });
    }

    // The caller is done with f's entries: their memory goes, and listing ahead
    // may go on.
    void release(Folder* f) {
        std::lock_guard lock(mu_);
        ahead_ -= f->entries.size();
        f->entries = {};
        f->names = {};
        f->state = Folder::State::dropped;
        resume_if_caught_up();
    }

    // The caller stays out of f: it and everything listed below it go.
    void drop(Folder* f) {
        std::lock_guard lock(mu_);
        drop_locked(f);
        resume_if_caught_up();
    }

private:
    Folder* add_folder(std::string rel, std::vector<std::uint32_t> key) {
        folders_.push_back(std::make_unique<Folder>());
        Folder* f = folders_.back().get();
        f->rel = std::move(rel);
        f->key = std::move(key);
        return f;
    }

    void drop_locked(Folder* f) {
        if (f->state == Folder::State::listed) {
            for (const auto& e : f->entries)
                if (e.sub) drop_locked(e.sub);
            ahead_ -= f->entries.size();
            f->entries = {};
            f->names = {};
        }
        // A folder being listed is dropped when its listing ends (see finish).
        if (f->state == Folder::State::listing) {
            f->drop_when_listed = true;
        } else {
            f->state = Folder::State::dropped;
        }
    }

    // Reads f's listing and examines its entries (no lock held).
    void list(Folder* f, std::vector<char>& buf) const {
        int fd = start_fd_;
        std::unique_ptr<Fd> own;
        if (!f->rel.empty()) {
            fd = open_below(start_fd_, f->rel);
            if (fd < 0) return;
            own = std::make_unique<Fd>(fd);
        }
        RawListing raw;
        if (!read_listing(fd, buf, raw)) return;
        for (std::size_t i = 0; i < raw.offsets.size(); ++i) {
            const char* name = raw.names.data() + raw.offsets[i];
            ListedEntry e;
            e.name = name;
            if (name[0] == '.') e.attributes |= FILE_ATTRIBUTE_HIDDEN;

            struct statx sx;
            bool statted = false;
            switch (raw.types[i]) {
                case DT_DIR: e.attributes |= FILE_ATTRIBUTE_DIRECTORY; break;
                case DT_LNK:
                    e.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
                    e.reparse_tag = IO_REPARSE_TAG_SYMLINK;
                    break;
                case DT_UNKNOWN:
                    // The file system does not report types in its listings.
                    if (!stat_entry(fd, name, sx)) continue;
                    statted = true;
                    type_attributes(sx.stx_mode, e);
                    break;
                default: break;
            }
            if (!filter_(e)) continue;
            if (!statted && !stat_entry(fd, name, sx)) continue;  // vanished since the listing

            Folder::Entry out;
            ListedEntry now;
            type_attributes(sx.stx_mode, now);
            out.meta.attributes = now.attributes | (e.attributes & FILE_ATTRIBUTE_HIDDEN);
            out.meta.reparse_tag = now.reparse_tag;
            out.meta.size = sx.stx_size;
            out.meta.last_write = unix_to_filetime(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
            out.name = static_cast<std::uint32_t>(f->names.size());
            f->names.append(name, std::strlen(name) + 1);
            out.folder = S_ISDIR(sx.stx_mode);
            f->entries.push_back(out);
        }
    }

    void resume_if_caught_up() {
        if (paused_ && ahead_ <= kListedAhead / 2) {
            paused_ = false;
            work_.notify_all();
        }
    }

    // f's listing is complete (lock held): its folders are queued for listing.
    void finish(Folder* f) {
        ahead_ += f->entries.size();
        if (ahead_ >= kListedAhead) paused_ = true;
        f->state = Folder::State::listed;
        std::size_t queued = 0;
        std::uint32_t position = 0;
        for (auto& e : f->entries) {
            ++position;
            if (!e.folder) continue;
            const char* name = f->names.data() + e.name;
            std::vector<std::uint32_t> key = f->key;
            key.push_back(position);
            e.sub = add_folder(f->rel.empty() ? std::string(name) : f->rel + "/" + name, std::move(key));
            queue_.push(e.sub);
            ++queued;
        }
        if (f->drop_when_listed) drop_locked(f);
        if (!stopping_) start_listers();
        if (queued > 1) {
            work_.notify_all();
        } else if (queued == 1) {
            work_.notify_one();
        }
        listed_.notify_one();
    }

    // More listers while folders wait and none is idle (lock held). The caller
    // lists the folder it needs itself, so one waiting folder needs no lister.
    void start_listers() {
        while (queue_.size() > idle_ + 1 && listers_.size() < max_listers_) {
            auto lister = start_thread([this] { lister_main(); });
            if (!lister) {
                max_listers_ = static_cast<unsigned>(listers_.size());
                break;
            }
            listers_.push_back(std::move(lister).value());
            ++idle_;  // counts as idle until it takes a folder
        }
    }

    void lister_main() {
        std::vector<char> buf(kDentsBuffer);
        std::unique_lock lock(mu_);
        for (;;) {
            work_.wait(lock, [&] { return stopping_ || (!queue_.empty() && !paused_); });
            if (stopping_) return;
            Folder* f = queue_.top();
            queue_.pop();
            if (f->state != Folder::State::queued) continue;  // taken by the caller, or dropped
            f->state = Folder::State::listing;
            --idle_;
            lock.unlock();
            list(f, buf);
            lock.lock();
            ++idle_;
            finish(f);
        }
    }

    const int start_fd_;
    const WalkFilter& filter_;
    std::mutex mu_;
    std::condition_variable work_;    // listers: a folder to list, room ahead, or the end
    std::condition_variable listed_;  // the caller: a folder's listing ended
    std::vector<std::unique_ptr<Folder>> folders_;
    std::priority_queue<Folder*, std::vector<Folder*>, LaterInWalk> queue_;
    std::size_t ahead_ = 0;
    bool paused_ = false;  // ahead_ reached kListedAhead and has not fallen to half of it since
    std::size_t idle_ = 0;
    unsigned max_listers_ = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxListers);
    bool stopping_ = false;
    Folder* root_ = nullptr;
    // Last, so that the listers are joined before anything they use goes.
    std::vector<std::jthread> listers_;
};

// Hands f's entries to visit in order, entering each folder that visit keeps.
void visit_folder(Walk& walk, Folder* f, std::string& path, const WalkVisit& visit, std::vector<char>& buf) {
    walk.wait_listed(f, buf);
    const std::size_t base = path.size();
    const bool add_separator = path.empty() || path.back() != '/';
    for (const Folder::Entry& e : f->entries) {
        path.resize(base);
        if (add_separator) path += '/';
        path += f->names.data() + e.name;
        const bool enter = visit(path, e.meta);
        if (!e.sub) continue;
        if (enter) {
            visit_folder(walk, e.sub, path, visit, buf);
        } else {
            walk.drop(e.sub);
        }
    }
    path.resize(base);
    walk.release(f);
}

}  // namespace

bool walk_tree(const std::string& start, const WalkFilter& filter, const WalkVisit& visit) {
    const int fd = open_path(start, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    Fd guard(fd);
    std::string path = start;
    std::vector<char> buf(kDentsBuffer);
    Walk walk(fd, filter);
    visit_folder(walk, walk.root(), path, visit, buf);
    return true;
}

bool can_list_folder(const std::string& folder) {
    const int fd = open_path(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // Reading the first part of the listing is what fails on a folder that can
    // be opened but not read.
    char buf[1024];
    // Its entries can be examined only with search permission as well.
    const bool ok = ::getdents64(fd, buf, sizeof buf) >= 0 && ::faccessat(fd, ".", X_OK, 0) == 0;
    ::close(fd);
    return ok;
}

}  // namespace nalvo::platform
