// Path components. Paths are held as UTF-8 text in the Windows model, so both
// "\" and "/" separate components, and a drive ("C:"), UNC share
// ("\\server\share") or verbatim ("\\?\...", "\\.\...") prefix is one component;
// POSIX paths ("/home/ann") work the same way, with "/" as the root separator.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace nalvo::text {

inline bool is_separator(char c) { return c == '\\' || c == '/'; }

// The components of a path, in order: the prefix (if any) as written, the root
// separator (if any) as "\" (whichever separator the path uses), then every name
// between separators except empty ones and ".".
std::vector<std::string_view> path_components(std::string_view path);

// The number of components: the prefix counts one, a root separator one, every
// other non-empty name but "." one (".." counts one).
std::uint64_t component_count(std::string_view path);

// Component-wise comparisons. Drive letters compare without regard to ASCII case;
// every other component compares byte for byte.
bool paths_equal(std::string_view a, std::string_view b);
bool path_starts_with(std::string_view path, std::string_view base);

// The last component of a path (the file or folder name), or empty when the
// path ends in a prefix or root.
std::string_view path_file_name(std::string_view path);

// The path without its last component, as stored (no trailing separator except
// a root's): C:\Users\ann\a.txt gives C:\Users\ann, C:\a.txt gives C:\ and
// /home gives /. A path without a parent (a root such as C:\ or /, or a single
// component) gives itself.
std::string_view path_parent(std::string_view path);

}  // namespace nalvo::text
