// Generates trees of real files for the indexing benchmarks: folders of
// realistic names, files of a few bytes with extensions that carry no
// extracted content (unless text files are asked for).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace nalvo::bench {

inline const char* const kWords[] = {"Report", "notes", "Invoice", "photo", "Budget", "draft", "Meeting",
                                     "scan", "Holiday", "project", "Final", "backup", "Letter", "summary",
                                     "Contract", "plan", "Design", "export", "Recipe", "manual"};
inline const char* const kBlindExts[] = {"jpg", "png", "mp3", "bin", "dat", "exe", "iso", "mkv", "webp", "msi"};

struct TreeShape {
    std::uint64_t entries = 100000;  // files and folders together
    std::uint32_t files_per_folder = 99;
    bool with_text = false;          // one file in five a .txt with a line of text
    std::uint32_t seed = 42;
};

// Writes the tree below root (created); returns the entries made.
inline std::uint64_t generate_tree(const std::string& root, const TreeShape& shape) {
    std::filesystem::create_directories(root);
    std::mt19937 rng(shape.seed);
    std::uint64_t made = 0;
    std::uint32_t folder_no = 0;
    std::vector<std::string> parents{root};
    while (made < shape.entries) {
        const std::string& parent = parents[rng() % parents.size()];
        std::string folder = parent + "/" + kWords[rng() % 20] + " " + std::to_string(++folder_no);
        if (::mkdir(folder.c_str(), 0755) != 0) continue;
        ++made;
        if (parents.size() < 400 && folder.size() < 200) parents.push_back(folder);
        for (std::uint32_t i = 0; i < shape.files_per_folder && made < shape.entries; ++i, ++made) {
            const bool text = shape.with_text && rng() % 5 == 0;
            std::string name = folder + "/" + kWords[rng() % 20] + "_" + std::to_string(i) + "." +
                               (text ? "txt" : kBlindExts[rng() % 10]);
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) continue;
            std::string body = text ? std::string("meeting minutes budget plan number ") + std::to_string(rng())
                                    : std::string(1 + rng() % 64, 'x');
            [[maybe_unused]] ssize_t n = ::write(fd, body.data(), body.size());
            ::close(fd);
        }
    }
    return made;
}

}  // namespace nalvo::bench
