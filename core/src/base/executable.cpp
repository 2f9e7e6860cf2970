/*
 * Resolves the process's own link in /proc and cuts the folder out of the result.
 */
#include "base/executable.h"

#include <unistd.h>

#include <climits>

namespace nalvo {

std::optional<std::string> executable_path() {
    std::string buf(PATH_MAX, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    // readlink truncates silently, so a full buffer counts as failure.
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

std::optional<std::string> executable_folder() {
    std::optional<std::string> path = executable_path();
    if (!path) return std::nullopt;
    const std::size_t slash = path->rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    // "/app" has its slash at 0 and gives "/", not an empty string.
    return path->substr(0, slash == 0 ? 1 : slash);
}

}  // namespace nalvo
