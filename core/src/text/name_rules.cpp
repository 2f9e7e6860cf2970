/*
 * Turns a name into lower-case word tokens, and tells whether a name is left out by its prefix or
 * by a whole-name match with a fixed list.
 */
#include "text/name_rules.h"

#include <array>

namespace nalvo {

std::vector<std::string> tokenize_name(std::string_view name) {
    std::vector<std::string> tokens;
    // Token borders are found in the original text, since lower-casing first would erase the
    // small-to-capital change: MyReport2024 gives my, report and 2024.
    for_each_name_token(name, [&](std::size_t b, std::size_t e) {
        tokens.push_back(text::to_lower(name.substr(b, e - b)));
    });
    return tokens;
}

namespace {

constexpr std::array<std::string_view, 15> kSkipList = {
    "node_modules", "AppData",     "Application Data", "$RECYCLE.BIN", "System Volume Information",
    "__pycache__",  "venv",        "site-packages",    "target",       ".git",
    "obj",          "packages",    "My Music",         "My Pictures",  "My Videos",
};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Only A to Z fold, other bytes must match exactly, and a longer name such as targets differs from
// target.
bool equal_ascii_case_insensitive(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

}  // namespace

bool is_skipped_name(std::string_view name) {
    if (!name.empty() && name[0] == '.') return true;
    if (name.size() >= 2 && name[0] == '~' && name[1] == '$') return true;
    for (const std::string_view s : kSkipList)
        if (equal_ascii_case_insensitive(name, s)) return true;
    return false;
}

}  // namespace nalvo
