#include "platform/dir_walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace nalvo::platform {

namespace {

constexpr std::size_t kDentsBuffer = 64 * 1024;

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// One folder's listing, read whole before any entry is handled, so that only
// the file descriptors of the folders on the way down stay open.
struct Listing {
    std::string names;                  // every name followed by '\0'
    std::vector<std::uint32_t> offsets; // start of each name in names
    std::vector<unsigned char> types;   // d_type of each entry
};

bool read_listing(int fd, std::vector<char>& buf, Listing& out) {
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

class Walker {
public:
    Walker(const WalkFilter& filter, const WalkVisit& visit) : filter_(filter), visit_(visit), buf_(kDentsBuffer) {}

    void walk(int fd, std::string& path) {
        Listing listing;
        if (!read_listing(fd, buf_, listing)) return;
        const std::size_t base = path.size();
        const bool add_separator = path.empty() || path.back() != '/';
        for (std::size_t i = 0; i < listing.offsets.size(); ++i) {
            const char* name = listing.names.data() + listing.offsets[i];
            ListedEntry e;
            e.name = name;
            if (name[0] == '.') e.attributes |= FILE_ATTRIBUTE_HIDDEN;

            struct statx sx;
            bool statted = false;
            switch (listing.types[i]) {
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

            FileMeta meta;
            ListedEntry now;
            type_attributes(sx.stx_mode, now);
            meta.attributes = now.attributes | (e.attributes & FILE_ATTRIBUTE_HIDDEN);
            meta.reparse_tag = now.reparse_tag;
            meta.size = sx.stx_size;
            meta.last_write = unix_to_filetime(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);

            path.resize(base);
            if (add_separator) path += '/';
            path += name;
            const bool enter = visit_(path, meta);
            if (enter && S_ISDIR(sx.stx_mode)) {
                // O_NOFOLLOW: an entry replaced by a link since its statx is not entered.
                const int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub >= 0) {
                    Fd guard(sub);
                    walk(sub, path);
                }
            }
        }
        path.resize(base);
    }

private:
    const WalkFilter& filter_;
    const WalkVisit& visit_;
    std::vector<char> buf_;
};

}  // namespace

bool walk_tree(const std::string& start, const WalkFilter& filter, const WalkVisit& visit) {
    const int fd = ::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    Fd guard(fd);
    std::string path = start;
    Walker(filter, visit).walk(fd, path);
    return true;
}

bool can_list_folder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
