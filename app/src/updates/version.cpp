/*
 * Parses version text into its parts and orders two versions. parse_version cuts off the build
 * part, then the pre-release part, and checks each piece; compare_versions walks the same parts
 * from most to least significant and stops at the first difference. Numbers stay digit strings
 * throughout, so the comparison works on length and characters rather than on integers.
 */
#include "updates/version.h"

#include <algorithm>

namespace nalvo::updates {

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

bool numeric_without_leading_zero(std::string_view s) {
    return all_digits(s) && (s.size() == 1 || s[0] != '0');
}

// The result has at least one element, and empty pieces are kept: "1..2" gives "1", "", "2". The
// checks in parse_version rely on this to refuse stray dots.
std::vector<std::string> split_dots(std::string_view s) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        parts.emplace_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// string_view::compare promises only the sign of its result, so it is reduced to -1, 0 or 1.
int sign(int v) { return (v > 0) - (v < 0); }

// Two decimal numbers of any length; leading zeros do not change the value.
int compare_numbers(std::string_view a, std::string_view b) {
    auto strip = [](std::string_view s) {
        // Stopping one short of the end keeps a last digit: "000" becomes "0", not an empty
        // string.
        std::size_t i = 0;
        while (i + 1 < s.size() && s[i] == '0') ++i;
        return s.substr(i);
    };
    std::string_view x = strip(a), y = strip(b);
    // Without leading zeros the longer number is the larger, so "10" beats "9". At equal length,
    // character order is numeric order.
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    if (int c = sign(x.compare(y))) return c;
    // The same value written with different zeros ("01", "1", build metadata
    // only): still two different identifiers, so they must not compare equal.
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

int compare_identifier_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        bool an = all_digits(a[i]), bn = all_digits(b[i]);
        // Two numeric identifiers compare by value, so "rc.2" is below "rc.10"; a numeric one
        // against an alphanumeric one is always lower.
        int c = an && bn ? compare_numbers(a[i], b[i]) : an ? -1 : bn ? 1 : sign(a[i].compare(b[i]));
        if (c) return c;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
    auto bad = [&] { return Error{"not a version: \"" + std::string(text) + "\""}; };
    std::string_view core = text;
    std::string_view pre, build;
    bool has_pre = false, has_build = false;
    // The '+' is searched first because build metadata may contain '-': "1.0.0+a-b" has the build
    // "a-b" and no pre-release.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
        has_build = true;
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        pre = core.substr(dash + 1);
        core = core.substr(0, dash);
        has_pre = true;
    }
    std::vector<std::string> numbers = split_dots(core);
    if (numbers.size() != 3) return bad();
    for (const auto& n : numbers) {
        if (!numeric_without_leading_zero(n)) return bad();
    }
    Version v{numbers[0], numbers[1], numbers[2], {}, {}};
    // The flag tells "1.0.0-" from "1.0.0": the former splits into one empty identifier and is
    // refused, where testing pre for emptiness would let it through.
    if (has_pre) {
        v.pre = split_dots(pre);
        for (const auto& id : v.pre) {
            if (!identifier_chars(id) || (all_digits(id) && !numeric_without_leading_zero(id))) return bad();
        }
    }
    if (has_build) {
        v.build = split_dots(build);
        for (const auto& id : v.build) {
            // Leading zeros are accepted here, unlike in the pre-release part, so "1.0.0+01"
            // parses.
            if (!identifier_chars(id)) return bad();
        }
    }
    return v;
}

int compare_versions(const Version& a, const Version& b) {
    if (int c = compare_numbers(a.major, b.major)) return c;
    if (int c = compare_numbers(a.minor, b.minor)) return c;
    if (int c = compare_numbers(a.patch, b.patch)) return c;
    // No pre-release part ranks above any pre-release of the same version.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    if (int c = compare_identifier_lists(a.pre, b.pre)) return c;
    // No build metadata ranks below any build metadata.
    if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
    return compare_identifier_lists(a.build, b.build);
}

}  // namespace nalvo::updates
