/*
 * Cuts a path into views of its components, and builds counting, comparison, file name and parent
 * on that one walk. Because they share it, empty names and "." are passed over alike: /a//./b and
 * /a/b both have three components. The views point into the caller's text, which must outlive
 * them.
 */
#include "text/path.h"

namespace nalvo::text {

namespace {

// Calls f(component, is_root) for each component of p in order.
template <typename F>
void for_each_component(std::string_view p, F&& f) {
    std::size_t i = 0;
    if (!p.empty() && is_separator(p[0])) {
        f(p.substr(0, 1), true);
        i = 1;
    }
    // Each separator is found with find (a memchr): the name index's load
    // counts the components of every path it reads.
    while (i < p.size()) {
        std::size_t end = p.find(kSeparator, i);
        if (end == std::string_view::npos) end = p.size();
        // An empty span comes from a repeated separator: in a//b the second slash gives end equal
        // to i.
        if (end > i) {
            const std::string_view name = p.substr(i, end - i);
            if (name != ".") f(name, false);
        }
        i = end + 1;
    }
}

struct Component {
    std::string_view text;
    bool is_root;
};

std::vector<Component> components_of(std::string_view p) {
    std::vector<Component> out;
    for_each_component(p, [&](std::string_view c, bool is_root) { out.push_back({c, is_root}); });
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
    // Whole components are compared, so /home/an is no prefix of /home/ann. An empty base matches
    // every path.
    if (b.size() > p.size()) return false;
    for (std::size_t i = 0; i < b.size(); ++i)
        if (p[i].is_root != b[i].is_root || p[i].text != b[i].text) return false;
    return true;
}

bool paths_equal(std::string_view a, std::string_view b) {
    // With equal counts, the prefix test is a test for equality.
    return component_count(a) == component_count(b) && path_starts_with(a, b);
}

std::string_view path_file_name(std::string_view path) {
    std::string_view last;
    bool have = false;
    for_each_component(path, [&](std::string_view c, bool is_root) {
        have = !is_root;
        last = c;
    });
    return have ? last : std::string_view();
}

std::string_view path_parent(std::string_view path) {
    const auto parts = components_of(path);
    if (parts.size() < 2) return path;
    const Component& before = parts[parts.size() - 2];
    // The parent is the root: the root separator as written.
    if (before.is_root) return path.substr(0, 1);
    // The cut falls right after the second-last component, so separators behind it go too:
    // /home/ann//a.txt/ gives /home/ann.
    const auto end = static_cast<std::size_t>(before.text.data() - path.data()) + before.text.size();
    return path.substr(0, end);
}

}  // namespace nalvo::text
