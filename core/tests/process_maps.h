// What this process holds mapped of a file, from /proc/self/smaps: for the
// tests of the core and of the application that check that the index file is
// let go of.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>

namespace nalvo::testing {

// The resident KiB of this process's maps of the file at path.
inline std::size_t mapped_kb(const std::string& path) {
    std::ifstream f("/proc/self/smaps");
    std::string line;
    bool in = false;
    std::size_t kb = 0;
    while (std::getline(f, line)) {
        const auto space = line.find(' ');
        if (space != std::string::npos && line.substr(0, space).find('-') != std::string::npos)
            in = line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0;
        else if (in && line.rfind("Rss:", 0) == 0)
            kb += std::stoul(line.substr(4));
    }
    return kb;
}

}  // namespace nalvo::testing
