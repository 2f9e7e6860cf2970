#include "text/path.h"

namespace nalvo::text {

namespace {

constexpr std::string_view kRoot = "\\";

bool ascii_alpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// Length of the next run of non-separator bytes starting at i.
std::size_t name_end(std::string_view p, std::size_t i) {
    while (i < p.size() && !is_separator(p[i])) ++i;
    return i;
}

// Length of the Windows prefix at the start of p (0 when there is none).
std::size_t prefix_length(std::string_view p) {
    if (p.size() >= 2 && ascii_alpha(p[0]) && p[1] == ':') return 2;  // C:
    if (p.size() < 2 || !is_separator(p[0]) || !is_separator(p[1])) return 0;
    if (p.size() >= 4 && (p[2] == '?' || p[2] == '.') && is_separator(p[3])) {
        const std::string_view rest = p.substr(4);
        if (p[2] == '?') {
            // \\?\UNC\server\share
            if (rest.size() >= 3 && rest.substr(0, 3) == "UNC" && (rest.size() == 3 || is_separator(rest[3]))) {
                std::size_t i = 7;
                if (i >= p.size()) return p.size();
                i = name_end(p, i + 1);
                if (i < p.size()) i = name_end(p, i + 1);
                return i;
            }
            // \\?\C:
            if (rest.size() >= 2 && ascii_alpha(rest[0]) && rest[1] == ':') return 6;
        }
        // \\?\name or \\.\device
        return name_end(p, 4);
    }
    // \\server\share
    std::size_t i = name_end(p, 2);
    if (i < p.size()) i = name_end(p, i + 1);
    return i;
}

template <typename F>
void for_each_component(std::string_view p, F&& f) {
    std::size_t i = prefix_length(p);
    if (i > 0) f(p.substr(0, i), true);
    if (i < p.size() && is_separator(p[i])) {
        f(kRoot, false);
        ++i;
    }
    while (i < p.size()) {
        if (is_separator(p[i])) {
            ++i;
            continue;
        }
        const std::size_t end = name_end(p, i);
        const std::string_view name = p.substr(i, end - i);
        if (name != ".") f(name, false);
        i = end;
    }
}

bool component_equal(std::string_view a, std::string_view b, bool is_prefix) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (is_prefix) {
            // Separators inside a prefix are interchangeable, and so is the
            // case of ASCII letters (drive letters, server and share names).
            if (is_separator(x) && is_separator(y)) continue;
            if (ascii_alpha(x)) x = static_cast<char>(x | 0x20);
            if (ascii_alpha(y)) y = static_cast<char>(y | 0x20);
        }
        if (x != y) return false;
    }
    return true;
}

struct Component {
    std::string_view text;
    bool is_prefix;
};

std::vector<Component> components_of(std::string_view p) {
    std::vector<Component> out;
    for_each_component(p, [&](std::string_view c, bool is_prefix) { out.push_back({c, is_prefix}); });
    return out;
}

}  // namespace

std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> out;
    for_each_component(path, [&](std::string_view c, bool) { out.push_back(c); });
    return out;
}

std::uint64_t component_count(std::string_view path) {
    std::uint64_t n = 0;
    for_each_component(path, [&](std::string_view, bool) { ++n; });
    return n;
}

bool path_starts_with(std::string_view path, std::string_view base) {
    const auto p = components_of(path);
    const auto b = components_of(base);
    if (b.size() > p.size()) return false;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (p[i].is_prefix != b[i].is_prefix) return false;
        if (!component_equal(p[i].text, b[i].text, p[i].is_prefix)) return false;
    }
    return true;
}

bool paths_equal(std::string_view a, std::string_view b) {
    return component_count(a) == component_count(b) && path_starts_with(a, b);
}

std::string_view path_file_name(std::string_view path) {
    std::string_view last;
    bool have = false;
    for_each_component(path, [&](std::string_view c, bool is_prefix) {
        have = !is_prefix && c.data() != kRoot.data();
        last = c;
    });
    return have ? last : std::string_view();
}

std::string_view path_parent(std::string_view path) {
    const auto parts = components_of(path);
    if (parts.size() < 2 || parts.back().is_prefix || parts.back().text.data() == kRoot.data()) return path;
    const Component& before = parts[parts.size() - 2];
    if (before.text.data() != kRoot.data()) {
        const auto end = static_cast<std::size_t>(before.text.data() - path.data()) + before.text.size();
        return path.substr(0, end);
    }
    // The parent is the root: keep the prefix and the root separator as written.
    const std::size_t root = parts.front().is_prefix ? parts.front().text.size() : 0;
    return path.substr(0, root + 1);
}

}  // namespace nalvo::text
