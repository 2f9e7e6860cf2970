#include "updates/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/executable.h"

extern char** environ;

namespace nalvo::updates {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Owns one file descriptor and closes it at the end of its life; a negative value means none, so
// the result of a failed open can be passed in and tested with valid(). Declaring the moves rules
// out copies, which would close a descriptor twice.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A path of the archive as its components: "." and empty components dropped;
// nothing when it is absolute or climbs with "..".
std::optional<std::vector<std::string>> safe_components(std::string_view path) {
    if (path.empty() || path.front() == '/') return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The bound is inclusive so that a trailing slash yields one last empty component, which is
    // dropped: "./bin//app/" gives bin and app. A lone "./" gives an empty list, which differs
    // from nothing and means the program folder itself.
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

// Whether a symbolic link at depth `depth` (the number of folders between the
// unpacked folder and the link) with this target stays inside the folder. The
// target must be relative, and its ".." may only come first: they climb
// through real folders (the unpacking never writes through a link), and what
// follows descends, through entries that are checked the same way.
bool link_target_inside(std::string_view target, std::size_t depth) {
    if (target.empty() || target.front() == '/') return false;
    std::size_t ups = 0;
    bool descended = false;
    std::size_t start = 0;
    while (start <= target.size()) {
        std::size_t slash = target.find('/', start);
        std::string_view part = target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..") {
            // With depth 1, "../lib/x" climbs once and passes, while "../../x" counts 2 and fails.
            // "lib/../x" fails as well: if lib were itself a link, ".." would climb from wherever
            // it leads.
            if (descended || ++ups > depth) return false;
        } else if (!part.empty() && part != ".") {
            descended = true;
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

const char* error_of(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown error";
}

Result<ArchivePtr> open_archive(std::string_view data) {
    ArchivePtr a(archive_read_new());
    if (!a) return Error{"libarchive could not start"};
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
        return Error{std::string("the package is not a tar archive: ") + error_of(a.get())};
    }
    return a;
}

Error refusal(archive_entry* entry, const std::string& why) {
    const char* path = archive_entry_pathname(entry);
    return Error{"the package's entry \"" + std::string(path ? path : "") + "\" " + why};
}

// What the first reading of an archive found: enough to know the room it needs.
struct ArchivePlan {
    std::uint64_t entries = 0;
    std::vector<std::uint64_t> file_sizes;
};

// Reads the whole archive without writing anything: its entries' paths and
// depths, their number, and what it inflates to against the budget. Each
// entry's declared size counts before its data is read, so an archive that
// inflates without end is refused after inflating the budget at most.
Result<ArchivePlan> plan_archive(std::string_view data, const InstallLimits& limits) {
    Result<ArchivePtr> opened = open_archive(data);
    if (!opened) return Error{opened.error().text};
    archive* a = opened->get();
    const std::uint64_t budget = unpack_budget(data.size(), limits);
    ArchivePlan plan;
    for (;;) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(a, &entry);
        if (rc == ARCHIVE_EOF) return plan;
        if (rc < ARCHIVE_WARN) return Error{std::string("the package is damaged: ") + error_of(a)};
        if (++plan.entries > limits.max_entries) {
            return Error{"the package has more than " + std::to_string(limits.max_entries) + " entries"};
        }
        const char* raw_path = archive_entry_pathname(entry);
        if (!raw_path) return refusal(entry, "has no name");
        std::optional<std::vector<std::string>> parts = safe_components(raw_path);
        if (!parts) return refusal(entry, "lies outside the program folder");
        if (parts->size() > limits.max_depth) {
            return refusal(entry, "lies more than " + std::to_string(limits.max_depth) + " levels deep");
        }
        const la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
        const auto inflated = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_filter_bytes(a, 0), 0));
        if (size < 0 || inflated + static_cast<std::uint64_t>(size) > budget) {
            return Error{"the package inflates to more than its budget of " + std::to_string(budget) + " bytes"};
        }
        if (archive_entry_filetype(entry) == AE_IFREG && !archive_entry_hardlink(entry)) {
            plan.file_sizes.push_back(static_cast<std::uint64_t>(size));
        }
        if (archive_read_data_skip(a) < ARCHIVE_WARN) return refusal(entry, std::string("is damaged: ") + error_of(a));
    }
}

// Whether the file system of folder_fd has room for what plan writes: every
// file rounded up to whole blocks, and a block and an inode for every entry.
VoidResult check_room(int folder_fd, const ArchivePlan& plan) {
    struct statvfs fs_info {};
    if (::fstatvfs(folder_fd, &fs_info) != 0) return Error{"cannot read the free space: " + errno_text(errno)};
    const std::uint64_t block = fs_info.f_bsize ? fs_info.f_bsize : 4096;
    std::uint64_t needed = plan.entries * block;
    for (std::uint64_t size : plan.file_sizes) needed += (size + block - 1) / block * block;
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(fs_info.f_bavail) * fs_info.f_frsize;
    if (needed > free_bytes) {
        return Error{"the disk has no room for the update: it needs " + std::to_string(needed) + " bytes, " +
                     std::to_string(free_bytes) + " are free"};
    }
    // File systems that allocate inodes as they go report none at all.
    if (fs_info.f_files != 0 && plan.entries > fs_info.f_favail) {
        return Error{"the disk has no room for the update's " + std::to_string(plan.entries) + " files"};
    }
    return ok_result();
}

// The second reading: writes the entries below root_fd. The archive passed
// plan_archive, so every path is relative, without "..", and within the depth.
class Unpacker {
public:
    explicit Unpacker(int root_fd) : root_fd_(root_fd) {}

    VoidResult run(std::string_view data) {
        Result<ArchivePtr> opened = open_archive(data);
        if (!opened) return Error{opened.error().text};
        archive* a = opened->get();
        for (;;) {
            archive_entry* entry = nullptr;
            int rc = archive_read_next_header(a, &entry);
            if (rc == ARCHIVE_EOF) return ok_result();
            if (rc < ARCHIVE_WARN) return Error{std::string("the package is damaged: ") + error_of(a)};
            VoidResult r = unpack_entry(a, entry);
            if (!r) return r;
        }
    }

private:
    // Opens (creating when missing) the folders that lead to the last
    // component; never through a link. The folder of the previous entry is
    // kept open: entries of one folder come one after another. (Nothing of
    // the package is ever removed or replaced, so a folder opened once stays
    // the one at its path.)
    Result<Fd> open_parent(const std::vector<std::string>& parts, bool create) {
        const std::size_t folders = parts.empty() ? 0 : parts.size() - 1;
        if (last_dir_.valid() && folders == last_parts_.size() &&
            std::equal(last_parts_.begin(), last_parts_.end(), parts.begin())) {
            Fd dir(::fcntl(last_dir_.get(), F_DUPFD_CLOEXEC, 0));
            if (!dir.valid()) return Error{errno_text(errno)};
            return dir;
        }
        Fd dir(::fcntl(root_fd_, F_DUPFD_CLOEXEC, 0));
        if (!dir.valid()) return Error{errno_text(errno)};
        for (std::size_t i = 0; i < folders; ++i) {
            const char* name = parts[i].c_str();
            Fd next(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next.valid() && errno == ENOENT && create) {
                if (::mkdirat(dir.get(), name, 0755) != 0 && errno != EEXIST) return Error{errno_text(errno)};
                next = Fd(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            }
            if (!next.valid()) {
                if (errno == ELOOP || errno == ENOTDIR) return Error{"the package writes through a link or file"};
                return Error{errno_text(errno)};
            }
            dir = std::move(next);
        }
        last_dir_ = Fd(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
        last_parts_.assign(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(folders));
        return dir;
    }

    VoidResult unpack_entry(archive* a, archive_entry* entry) {
        auto refuse = [&](const std::string& why) { return refusal(entry, why); };
        const char* raw_path = archive_entry_pathname(entry);
        if (!raw_path) return refuse("has no name");
        std::optional<std::vector<std::string>> parts = safe_components(raw_path);
        if (!parts) return refuse("lies outside the program folder");

        const char* hardlink = archive_entry_hardlink(entry);
        mode_t type = archive_entry_filetype(entry);
        if (parts->empty()) {
            // The folder itself ("./"): it exists already.
            if (!hardlink && type == AE_IFDIR) return ok_result();
            return refuse("is not a folder");
        }
        Result<Fd> parent = open_parent(*parts, true);
        if (!parent) return refuse("cannot be written: " + parent.error().text);
        const char* name = parts->back().c_str();

        if (hardlink) {
            std::optional<std::vector<std::string>> target = safe_components(hardlink);
            if (!target || target->empty()) return refuse("links to a file outside the program folder");
            Result<Fd> target_parent = open_parent(*target, false);
            if (!target_parent) return refuse("links to a missing file");
            // Only to a regular file: a second name for a symbolic link would
            // read its relative target from another folder.
            struct stat st {};
            if (::fstatat(target_parent->get(), target->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode)) {
                return refuse("links to something that is not a file of the package");
            }
            if (::linkat(target_parent->get(), target->back().c_str(), parent->get(), name, 0) != 0) {
                return refuse("cannot be linked: " + errno_text(errno));
            }
            return ok_result();
        }
        switch (type) {
            case AE_IFDIR: {
                if (::mkdirat(parent->get(), name, 0755) == 0) return ok_result();
                struct stat st {};
                if (errno == EEXIST && ::fstatat(parent->get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(st.st_mode)) {
                    return ok_result();
                }
                return refuse("cannot be made a folder");
            }
            case AE_IFLNK: {
                const char* target = archive_entry_symlink(entry);
                if (!target || !link_target_inside(target, parts->size() - 1)) {
                    return refuse("is a link that points outside the program folder");
                }
                if (::symlinkat(target, parent->get(), name) != 0) return refuse("cannot be made: " + errno_text(errno));
                return ok_result();
            }
            case AE_IFREG:
                return write_file(a, entry, parent->get(), name, refuse);
            default:
                return refuse("is a special file");
        }
    }

    template <typename Refuse>
    VoidResult write_file(archive* a, archive_entry* entry, int dir_fd, const char* name, Refuse& refuse) {
        mode_t mode = archive_entry_perm(entry) & 0755;
        Fd out(::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.valid()) return refuse("cannot be created: " + errno_text(errno));
        char buffer[64 * 1024];
        for (;;) {
            la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
            if (n == 0) break;
            if (n < 0) return refuse(std::string("is damaged: ") + error_of(a));
            for (la_ssize_t done = 0; done < n;) {
                ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return refuse("cannot be written: " + errno_text(errno));
                done += w;
            }
        }
        if (::fchmod(out.get(), mode) != 0) {
            return refuse("cannot be written: " + errno_text(errno));
        }
        return ok_result();
    }

    int root_fd_;
    Fd last_dir_;
    std::vector<std::string> last_parts_;
};

void remove_tree(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

std::string parent_of(const std::string& folder) {
    return fs::path(folder).lexically_normal().parent_path().string();
}

std::string name_of(const std::string& folder) {
    fs::path p = fs::path(folder).lexically_normal();
    if (!p.has_filename()) p = p.parent_path();
    return p.filename().string();
}

constexpr std::string_view kUnpackPurpose = "update";
constexpr std::string_view kAsidePurpose = "old";

// The start of the names of the folders that an install makes beside the
// program folder: ".<name>.<purpose>-" and six random characters.
std::string sibling_prefix(const std::string& program_folder, std::string_view purpose) {
    return "." + name_of(program_folder) + "." + std::string(purpose) + "-";
}

// The mkdtemp/mkstemp template of such a name, in program_folder's parent.
std::string sibling_template(const std::string& program_folder, std::string_view purpose) {
    return (fs::path(parent_of(program_folder)) / (sibling_prefix(program_folder, purpose) + "XXXXXX")).string();
}

// A new empty folder beside program_folder, named after it.
Result<std::string> make_sibling(const std::string& program_folder, std::string_view purpose) {
    std::string tmpl = sibling_template(program_folder, purpose);
    if (!::mkdtemp(tmpl.data())) return Error{"cannot make a folder beside " + program_folder + ": " + errno_text(errno)};
    return tmpl;
}

void sync_folder(const std::string& path) {
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) ::fsync(dir.get());
}

}  // namespace

std::uint64_t unpack_budget(std::uint64_t package_bytes, const InstallLimits& limits) {
    const std::uint64_t ratio = std::max<std::uint64_t>(limits.max_ratio, 1);
    // Also keeps the product from overflowing.
    if (package_bytes >= limits.max_bytes / ratio) return limits.max_bytes;
    return std::min(package_bytes * ratio + kUnpackSlack, limits.max_bytes);
}

Result<PackageFile> PackageFile::create_beside(const std::string& program_folder) {
    // Named like an unpack folder, so that a process killed before the name
    // is gone leaves something that the next start removes.
    std::string tmpl = sibling_template(program_folder, kUnpackPurpose);
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return Error{"cannot make a file beside " + program_folder + ": " + errno_text(errno)};
    ::unlink(tmpl.c_str());
    return PackageFile(fd);
}

PackageFile::PackageFile(PackageFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), map_(std::exchange(other.map_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PackageFile& PackageFile::operator=(PackageFile&& other) noexcept {
    if (this != &other) {
        unmap();
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        map_ = std::exchange(other.map_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

PackageFile::~PackageFile() {
    unmap();
    if (fd_ >= 0) ::close(fd_);
}

void PackageFile::unmap() {
    if (map_) ::munmap(map_, size_);
    map_ = nullptr;
    size_ = 0;
}

Result<std::string_view> PackageFile::map() {
    unmap();
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return Error{"cannot read the downloaded package: " + errno_text(errno)};
    if (st.st_size <= 0) return Error{"the downloaded package is empty"};
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) return Error{"cannot read the downloaded package: " + errno_text(errno)};
    map_ = p;
    size_ = static_cast<std::size_t>(st.st_size);
    return std::string_view(static_cast<const char*>(map_), size_);
}

Result<std::string> running_program_folder() {
    // The link's failed read leaves its reason in errno; a path that did not
    // fit is the one failure without one.
    errno = 0;
    std::optional<std::string> folder = executable_folder();
    if (!folder) return Error{"cannot read the program's path: " + errno_text(errno ? errno : ENAMETOOLONG)};
    return std::move(*folder);
}

VoidResult check_folder_writable(const std::string& program_folder) {
    struct stat st {};
    // lstat does not follow a link, so a link is refused: renaming it would move the link and not
    // the folder.
    if (::lstat(program_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return Error{"the program folder " + program_folder + " is not a folder"};
    }
    std::string parent = parent_of(program_folder);
    // Moving a folder to another name needs write access to it and to its parent.
    if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0 ||
        ::faccessat(AT_FDCWD, program_folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return Error{"the program folder " + program_folder + " cannot be written"};
    }
    return ok_result();
}

void remove_install_leftovers(const std::string& program_folder) {
    std::error_code ec;
    std::vector<fs::path> stale;
    for (const auto& entry : fs::directory_iterator(parent_of(program_folder), ec)) {
        std::string name = entry.path().filename().string();
        for (std::string_view purpose : {kUnpackPurpose, kAsidePurpose}) {
            std::string prefix = sibling_prefix(program_folder, purpose);
            if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) {
                stale.push_back(entry.path());
            }
        }
    }
    for (const auto& path : stale) remove_tree(path.string());
}

Result<std::string> unpack_beside(std::string_view archive, const std::string& program_folder,
                                  const InstallLimits& limits) {
    remove_install_leftovers(program_folder);
    Result<ArchivePlan> plan = plan_archive(archive, limits);
    if (!plan) return Error{plan.error().text};
    {
        Fd parent(::open(parent_of(program_folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent.valid()) return Error{"cannot open the folder of " + program_folder + ": " + errno_text(errno)};
        if (VoidResult room = check_room(parent.get(), *plan); !room) return Error{room.error().text};
    }
    Result<std::string> folder = make_sibling(program_folder, kUnpackPurpose);
    if (!folder) return folder;
    auto fail = [&](const std::string& text) -> Result<std::string> {
        remove_tree(*folder);
        return Error{text};
    };
    Fd root(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.valid()) return fail("cannot open " + *folder + ": " + errno_text(errno));
    if (VoidResult r = Unpacker(root.get()).run(archive); !r) return fail(r.error().text);

    // The new folder gets the old one's permissions (mkdtemp made it 0700).
    // Then all of it goes to disk before it can be swapped in: one syncfs of
    // its file system in place of an fsync of every file and folder.
    struct stat old {};
    mode_t mode = ::stat(program_folder.c_str(), &old) == 0 ? (old.st_mode & 0755) | 0700 : 0755;
    if (::fchmod(root.get(), mode) != 0 || ::syncfs(root.get()) != 0) {
        return fail("cannot finish " + *folder + ": " + errno_text(errno));
    }
    return folder;
}

namespace {

// The environment of the version check: this one without the display and
// with a session bus address where no bus listens.
std::vector<std::string> version_check_environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view v(*e);
        if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") ||
            v.starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
            continue;
        }
        env.emplace_back(v);
    }
    env.emplace_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/korvanti-nalvo-version-check");
    return env;
}

// Reads what is there on fd (non-blocking) into out, at most cap bytes kept;
// false at its end.
bool drain(int fd, std::string& out, std::size_t cap) {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            const std::size_t room = cap > out.size() ? cap - out.size() : 0;
            out.append(buffer, std::min(static_cast<std::size_t>(n), room));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

std::string first_line(std::string text) {
    std::size_t nl = text.find('\n');
    if (nl != std::string::npos) text.resize(nl);
    return text;
}

// What a program run by run_with_time_limit did.
struct Ran {
    bool late = false;  // still running at the time limit (and then killed, with all it started)
    int status = -1;    // waitpid's status; -1 when there is none
    std::string out, err;  // the start of its standard output and error
};

// Runs exe with args (args[0] first) and env, standard input empty and no
// descriptor but its output and error pipes, in a process group of its own,
// for at most timeout.
Result<Ran> run_with_time_limit(const std::string& exe, std::vector<std::string> args, std::vector<std::string> env,
                                std::chrono::milliseconds timeout) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0) return Error{"cannot run " + exe + ": " + errno_text(errno)};
    Fd out_read(out[0]), out_write(out[1]);
    if (::pipe2(err, O_CLOEXEC | O_NONBLOCK) != 0) return Error{"cannot run " + exe + ": " + errno_text(errno)};
    Fd err_read(err[0]), err_write(err[1]);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err_write.get(), STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    auto pointers = [](std::vector<std::string>& texts) {
        std::vector<char*> p;
        for (auto& t : texts) p.push_back(t.data());
        p.push_back(nullptr);
        return p;
    };
    std::vector<char*> argv = pointers(args), envp = pointers(env);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    out_write = Fd();
    err_write = Fd();
    if (rc != 0) return Error{"cannot run " + exe + ": " + errno_text(rc)};

    // Its output until both pipes end and it has exited, or until the time is up.
    using Clock = std::chrono::steady_clock;
    Ran ran;
    bool out_open = true, err_open = true;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            ran.late = true;
            ::kill(-pid, SIGKILL);
            while (::waitpid(pid, &ran.status, 0) < 0 && errno == EINTR) {
            }
            return ran;
        }
        if (out_open || err_open) {
            pollfd p[2] = {{out_open ? out_read.get() : -1, POLLIN, 0}, {err_open ? err_read.get() : -1, POLLIN, 0}};
            if (::poll(p, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 1000))) <= 0) continue;
            if (out_open && p[0].revents) out_open = drain(out_read.get(), ran.out, 256);
            if (err_open && p[1].revents) err_open = drain(err_read.get(), ran.err, 1024);
            continue;
        }
        const pid_t r = ::waitpid(pid, &ran.status, WNOHANG);
        if (r == pid) return ran;
        if (r < 0 && errno != EINTR) {
            ran.status = -1;
            return ran;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

VoidResult check_program_version(const std::string& folder, const std::string& version,
                                 std::chrono::milliseconds timeout) {
    if (VoidResult files = check_program_files(folder); !files) return files;
    const std::string exe = (fs::path(folder) / kProgramExecutable).string();
    const std::string name = "the program's " + std::string(kProgramExecutable);
    Result<Ran> ran = run_with_time_limit(exe, {exe, "--version"}, version_check_environment(), timeout);
    if (!ran) return Error{ran.error().text};
    if (ran->late) {
        return Error{name + " did not report its version within " + std::to_string(timeout.count()) + " ms"};
    }
    if (ran->status == -1 || !WIFEXITED(ran->status) || WEXITSTATUS(ran->status) != 0) {
        return Error{name + " failed to report its version" + (ran->err.empty() ? "" : ": " + first_line(ran->err))};
    }
    if (ran->out != version + "\n") return Error{name + " is version \"" + first_line(ran->out) + "\", not " + version};
    return ok_result();
}

VoidResult swap_in(const std::string& new_folder, const std::string& program_folder) {
    // One atomic exchange: the program folder's name holds the new folder, and
    // the new folder's name the old one, which is removed.
    if (::renameat2(AT_FDCWD, new_folder.c_str(), AT_FDCWD, program_folder.c_str(), RENAME_EXCHANGE) == 0) {
        // The exchange is flushed before the old folder, now under new_folder's name, is deleted;
        // otherwise a crash could bring back the old name with its contents gone.
        sync_folder(parent_of(program_folder));
        remove_tree(new_folder);
        return ok_result();
    }
    // These errors are taken to mean that the kernel or file system lacks the exchange, so the two
    // renames are tried; others end the install.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        int err = errno;
        remove_tree(new_folder);
        return Error{"cannot replace " + program_folder + ": " + errno_text(err)};
    }
    return swap_by_moving_aside(new_folder, program_folder);
}

VoidResult swap_by_moving_aside(const std::string& new_folder, const std::string& program_folder) {
    // The old folder goes onto an empty placeholder (rename replaces an empty
    // folder), so no other name is ever taken over.
    Result<std::string> aside = make_sibling(program_folder, kAsidePurpose);
    if (!aside) {
        remove_tree(new_folder);
        return Error{aside.error().text};
    }
    if (::rename(program_folder.c_str(), aside->c_str()) != 0) {
        int err = errno;
        ::rmdir(aside->c_str());
        remove_tree(new_folder);
        return Error{"cannot move " + program_folder + " aside: " + errno_text(err)};
    }
    // The program folder's name is free here, so no placeholder is needed. The old folder is kept
    // under aside until this rename is done and flushed.
    if (::rename(new_folder.c_str(), program_folder.c_str()) != 0) {
        int err = errno;
        ::rename(aside->c_str(), program_folder.c_str());
        remove_tree(new_folder);
        return Error{"cannot move the new program folder in: " + errno_text(err)};
    }
    sync_folder(parent_of(program_folder));
    remove_tree(*aside);
    return ok_result();
}

VoidResult install_package(std::string_view archive, const std::string& program_folder, const std::string& version,
                           const InstallLimits& limits) {
    Result<std::string> folder = unpack_beside(archive, program_folder, limits);
    if (!folder) return Error{folder.error().text};
    if (VoidResult works = check_program_version(*folder, version, limits.version_timeout); !works) {
        remove_tree(*folder);
        return works;
    }
    return swap_in(*folder, program_folder);
}

}  // namespace nalvo::updates
