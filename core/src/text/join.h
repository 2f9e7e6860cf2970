// Joining texts with a separator.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nalvo::text {

// Puts sep before every part but the first: {"a", "", "b"} with "-" gives "a--b", no parts an
// empty string.
inline std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

}  // namespace nalvo::text
