// Opening and examining files by paths of any length. The kernel refuses a
// path of PATH_MAX (4,096) bytes or more in one call, while folders can lie
// deeper than that. Such a path is opened a piece at a time: each piece is
// shorter than PATH_MAX and cut after a separator, and each is opened relative
// to the folder that the piece before it named, so that at most two
// descriptors are open at once. Links on the way are followed as a plain call
// by path follows them. A shorter path costs the one plain call.
//
// Any thread; nothing is kept between calls.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nalvo {

// open(2) of path with flags (O_CLOEXEC is the caller's to give): a new
// descriptor that the caller closes, or -1 with errno set.
int open_path(const std::string& path, int flags);

// lstat(2) (follow_links false) or stat(2) of path; false with errno set when
// the entry cannot be examined.
bool stat_path(const std::string& path, bool follow_links, struct stat& st);

// The pieces in which path is opened: each of at most max_bytes bytes, every
// piece but the last ending before a separator, the separators between pieces
// left out. A path of at most max_bytes is one piece. A single name longer
// than max_bytes stays whole (the system refuses it anyway).
std::vector<std::string_view> path_pieces(std::string_view path, std::size_t max_bytes);

// The longest piece that one call takes: PATH_MAX less its terminating zero.
inline constexpr std::size_t kMaxPathPiece = 4095;

}  // namespace nalvo
