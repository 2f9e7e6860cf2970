#include "extract/path_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace nalvo {

std::vector<std::string_view> path_pieces(std::string_view path, std::size_t max_bytes) {
    std::vector<std::string_view> pieces;
    std::size_t pos = 0;
    while (path.size() - pos > max_bytes) {
        // The last separator that leaves a piece of at most max_bytes (a leading
        // "/" stays with the first piece: it makes the path absolute).
        std::size_t cut = path.rfind('/', pos + max_bytes);
        if (cut == std::string_view::npos || cut <= pos) {
            cut = path.find('/', pos + max_bytes);
            if (cut == std::string_view::npos) break;
        }
        std::size_t end = cut;
        while (end > pos + 1 && path[end - 1] == '/') --end;
        pieces.push_back(path.substr(pos, end - pos));
        pos = cut + 1;
        while (pos < path.size() && path[pos] == '/') ++pos;
    }
    if (pos < path.size() || pieces.empty()) pieces.push_back(path.substr(pos));
    return pieces;
}

namespace {

// Opens every piece of path but the last as a folder, each relative to the one
// before it; the descriptor of the last folder (AT_FDCWD when there is only
// one piece), or -1. name receives the last piece.
int open_leading_pieces(const std::string& path, std::string& name) {
    const std::vector<std::string_view> pieces = path_pieces(path, kMaxPathPiece);
    int dir = AT_FDCWD;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        const std::string piece(pieces[i]);
        const int next = ::openat(dir, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int err = errno;
        if (dir != AT_FDCWD) ::close(dir);
        if (next < 0) {
            errno = err;
            return -1;
        }
        dir = next;
    }
    name.assign(pieces.back());
    return dir;
}

}  // namespace

int open_path(const std::string& path, int flags) {
    if (path.size() <= kMaxPathPiece) return ::open(path.c_str(), flags);
    std::string name;
    const int dir = open_leading_pieces(path, name);
    if (dir == -1) return -1;
    const int fd = ::openat(dir, name.c_str(), flags);
    const int err = errno;
    if (dir != AT_FDCWD) ::close(dir);
    errno = err;
    return fd;
}

bool stat_path(const std::string& path, bool follow_links, struct stat& st) {
    if (path.size() <= kMaxPathPiece)
        return (follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
    std::string name;
    const int dir = open_leading_pieces(path, name);
    if (dir == -1) return false;
    const bool ok = ::fstatat(dir, name.c_str(), &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
    const int err = errno;
    if (dir != AT_FDCWD) ::close(dir);
    errno = err;
    return ok;
}

}  // namespace nalvo
