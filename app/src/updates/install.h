// Installing a release package: the package is a tar archive (gzip-compressed
// or not) of the whole program folder, its entries relative to that folder.
// It is unpacked into a new folder beside the program folder, shown to be a
// working program of the release's version, and then swapped in by rename,
// so the program folder is at every moment either the old one or the new
// one, whole. A failure at any step leaves the old one as it was and removes
// what was unpacked.
//
// The archive is read once before anything is written. The whole package is
// refused for an absolute path, a ".." component, a write through a link, a
// link whose target lies outside the folder, a device, FIFO or socket, a
// duplicate entry, more entries or deeper paths than the limits, an archive
// that inflates past its budget, and when the file system has no room for
// it. Files keep their permission bits without setuid, setgid, sticky and
// group/other write.
//
// Any thread; one install at a time per program folder (the update thread's
// checks never overlap).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "updates/program_files.h"

namespace nalvo::updates {

struct InstallLimits {
    // The budget of what the archive inflates to (its tar stream: headers and
    // file contents): max_ratio times the package's size plus kUnpackSlack,
    // and never more than max_bytes. A release of this program inflates to
    // about 2.5 times its size.
    std::uint64_t max_ratio = 32;
    std::uint64_t max_bytes = 1ull << 30;
    std::uint64_t max_entries = 20000;
    // The most components an entry's path may have ("lib/x.so" has two). The
    // program folder is nearly flat; the bound keeps the cost of opening each
    // entry's folder small whatever the package holds.
    std::size_t max_depth = 32;
    // How long the new executable may take to report its version.
    std::chrono::milliseconds version_timeout{30'000};
};

// Room in the budget for the tar format's own blocks, however small the package.
inline constexpr std::uint64_t kUnpackSlack = 1ull << 20;

// The budget of a package of package_bytes under limits.
std::uint64_t unpack_budget(std::uint64_t package_bytes, const InstallLimits& limits);

// A file without a name beside the program folder, on its file system, to
// download a package into: nothing of it is left when the process ends,
// however it ends. Move-only; one thread at a time.
class PackageFile {
public:
    // An empty file in program_folder's parent folder.
    static Result<PackageFile> create_beside(const std::string& program_folder);
    PackageFile(PackageFile&& other) noexcept;
    PackageFile& operator=(PackageFile&& other) noexcept;
    PackageFile(const PackageFile&) = delete;
    PackageFile& operator=(const PackageFile&) = delete;
    ~PackageFile();

    // Open for reading and writing; owned by this object.
    int fd() const { return fd_; }
    // The file's whole content, mapped for reading: valid while this object
    // lives and until the next call. An empty file is an error.
    Result<std::string_view> map();

private:
    explicit PackageFile(int fd) : fd_(fd) {}
    void unmap();
    int fd_ = -1;
    void* map_ = nullptr;
    std::size_t size_ = 0;
};

// The folder that holds the running executable (from /proc/self/exe). Read it
// at start: once an update has replaced the folder, the link names a deleted file.
Result<std::string> running_program_folder();

// Succeeds when this process may create folders beside program_folder and
// rename program_folder (which must be a real folder, not a link).
VoidResult check_folder_writable(const std::string& program_folder);

// Removes what an install that was cut short (the process killed) left beside
// program_folder. Only this program's instance installs into its folder, so
// nothing of another install is running. Quick when there is nothing to
// remove; a whole folder left behind takes longer, so call it off the main
// thread.
void remove_install_leftovers(const std::string& program_folder);

// Unpacks archive into a new folder beside program_folder and returns that
// folder's path; on failure nothing of it is left. Leftovers of an earlier,
// interrupted install are removed first.
Result<std::string> unpack_beside(std::string_view archive, const std::string& program_folder,
                                  const InstallLimits& limits);

// Succeeds when folder is a working program of version: it holds the
// program's files (check_program_files), and its executable, run with
// --version (standard input empty, no other descriptor, no display and no
// session bus, so that an executable that does not know the flag reaches
// neither the running copy nor the screen), prints exactly the version and a
// line break and exits with 0 within timeout. The error says what it did
// instead.
VoidResult check_program_version(const std::string& folder, const std::string& version,
                                 std::chrono::milliseconds timeout);

// Puts new_folder (made by unpack_beside) in the place of program_folder and
// removes the old folder. On failure program_folder is unchanged and
// new_folder is removed. One atomic exchange of the two names; where the file
// system has none, swap_by_moving_aside.
VoidResult swap_in(const std::string& new_folder, const std::string& program_folder);

// The same with two renames: program_folder is moved aside, new_folder moved
// in, and the old folder moved back when that fails. Between the two renames
// the name program_folder is briefly missing.
VoidResult swap_by_moving_aside(const std::string& new_folder, const std::string& program_folder);

// unpack_beside, check_program_version of the new folder against version,
// then swap_in.
VoidResult install_package(std::string_view archive, const std::string& program_folder, const std::string& version,
                           const InstallLimits& limits);

}  // namespace nalvo::updates
