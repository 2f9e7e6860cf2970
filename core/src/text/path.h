// Path components of native paths, held as UTF-8 text. On this platform only
// "/" separates components: a "\" is an ordinary character of a file name (the
// Linux file "Q1\Q2 report.txt" is one name). A path that begins with "/" has
// the root as its first component, however many separators stand there.
// Repeated and trailing separators and "." names do not count.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace nalvo::text {

inline constexpr char kSeparator = '/';
inline bool is_separator(char c) { return c == kSeparator; }

// The components of a path, in order: the root (if any) as "/", then every
// name between separators except empty ones and ".". Each component is a view
// into path.
std::vector<std::string_view> path_components(std::string_view path);

// The number of components: the root one, every other non-empty name but "."
// one (".." counts one).
std::uint64_t component_count(std::string_view path);

// Component-wise comparisons, byte for byte (letter case counts).
bool paths_equal(std::string_view a, std::string_view b);
bool path_starts_with(std::string_view path, std::string_view base);

// The last component of a path (the file or folder name), or empty when the
// path is a root or empty.
std::string_view path_file_name(std::string_view path);

// The path without its last component, as stored (no trailing separator except
// the root's): /home/ann/a.txt gives /home/ann and /home gives /. A path
// without a parent (the root, or a single name) gives itself.
std::string_view path_parent(std::string_view path);

}  // namespace nalvo::text
