// A chain of folders below a base folder whose path is longer than the kernel
// takes in one call (PATH_MAX, 4,096 bytes). No call by path reaches into it,
// so it is made, written and removed through descriptors, one level at a time.
// Used by the core's tests and the application's.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace nalvo::fixtures {

class DeepTree {
public:
    // Makes base/name/name/... until the deepest folder's path is at least
    // min_bytes longer than base.
    explicit DeepTree(std::string base, std::size_t min_bytes = 4200, std::string name = "a-folder-deep-down")
        : base_(std::move(base)), name_(std::move(name)) {
        path_ = base_;
        int fd = ::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) std::abort();
        while (path_.size() < base_.size() + min_bytes) {
            if (::mkdirat(fd, name_.c_str(), 0755) != 0) std::abort();
            fd = step(fd, name_.c_str());
            path_ += "/" + name_;
            ++levels_;
        }
        ::close(fd);
    }
    ~DeepTree() {
        const int fd = ::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        remove_at(fd, name_.c_str());
        ::close(fd);
    }
    DeepTree(const DeepTree&) = delete;
    DeepTree& operator=(const DeepTree&) = delete;

    // The deepest folder.
    const std::string& path() const { return path_; }
    // The first folder of the chain, right below base.
    std::string top() const { return base_ + "/" + name_; }

    // Writes a file of that name in the deepest folder.
    void write(const std::string& file, std::string_view bytes) const {
        const int dir = open_deepest();
        const int fd = ::openat(dir, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) std::abort();
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
        ::close(fd);
        ::close(dir);
    }
    // Makes a folder of that name in the deepest folder.
    void make_folder(const std::string& folder) const {
        const int dir = open_deepest();
        if (::mkdirat(dir, folder.c_str(), 0755) != 0) std::abort();
        ::close(dir);
    }
    // Removes a file of the deepest folder.
    void remove(const std::string& file) const {
        const int dir = open_deepest();
        ::unlinkat(dir, file.c_str(), 0);
        ::close(dir);
    }

private:
    // Opens name below fd and closes fd.
    static int step(int fd, const char* name) {
        const int next = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        if (next < 0) std::abort();
        return next;
    }
    int open_deepest() const {
        int fd = ::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) std::abort();
        for (int i = 0; i < levels_; ++i) fd = step(fd, name_.c_str());
        return fd;
    }
    // Removes name below dirfd with everything in it.
    static void remove_at(int dirfd, const char* name) {
        const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            ::unlinkat(dirfd, name, 0);
            return;
        }
        ::fchmod(fd, 0755);
        std::vector<std::string> names;
        if (DIR* d = ::fdopendir(::dup(fd))) {
            while (const dirent* e = ::readdir(d)) {
                const std::string_view n = e->d_name;
                if (n != "." && n != "..") names.emplace_back(n);
            }
            ::closedir(d);
        }
        for (const std::string& n : names) remove_at(fd, n.c_str());
        ::close(fd);
        ::unlinkat(dirfd, name, AT_REMOVEDIR);
    }

    std::string base_;
    std::string name_;
    std::string path_;
    int levels_ = 0;
};

}  // namespace nalvo::fixtures
