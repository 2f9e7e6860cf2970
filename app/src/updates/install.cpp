/*
 * Unpacks a release tar from memory into a new folder beside the program folder, exchanges the two
 * by rename, and can restart into the result. install_package runs unpack_beside and then swap_in,
 * which falls back to swap_by_moving_aside. Unpacker works relative to one open folder descriptor
 * and walks the folders of each entry's path one by one instead of handing the system a whole
 * path. The temporary folders share a naming pattern, by which remove_leftovers finds them in a
 * later install.
 */
#include "updates/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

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

// Writes one archive below root_fd, which it borrows: the caller keeps it open and closes it. The
// counters add up over the object's life, so one object serves one run. After a failure the
// entries already written stay; unpack_beside removes them.
class Unpacker {
public:
    Unpacker(int root_fd, const UnpackLimits& limits) : root_fd_(root_fd), limits_(limits) {}

    VoidResult run(std::string_view data) {
        std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
        if (!a) return Error{"libarchive could not start"};
        archive_read_support_filter_gzip(a.get());
        archive_read_support_format_tar(a.get());
        // The bytes are read in place, so data must stay alive until run returns.
        if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
            return Error{std::string("the package is not a tar archive: ") + error_of(a.get())};
        }
        for (;;) {
            archive_entry* entry = nullptr;
            int rc = archive_read_next_header(a.get(), &entry);
            if (rc == ARCHIVE_EOF) return ok_result();
            // libarchive's codes fall as the trouble grows: an entry with a mere warning is still
            // unpacked, and only worse results end the run.
            if (rc < ARCHIVE_WARN) return Error{std::string("the package is damaged: ") + error_of(a.get())};
            if (++entries_ > limits_.max_entries) return Error{"the package has too many entries"};
            VoidResult r = unpack_entry(a.get(), entry);
            if (!r) return r;
        }
    }

private:
    static const char* error_of(archive* a) {
        const char* text = archive_error_string(a);
        return text ? text : "unknown error";
    }

    // Opens (creating when missing) the folders that lead to the last
    // component; never through a link.
    Result<Fd> open_parent(const std::vector<std::string>& parts, bool create) {
        // Starting from a duplicate lets the result be closed like any other Fd while root_fd_
        // stays open. The loop leaves the last component to the caller: for lib/sub/x it opens
        // lib, then sub.
        Fd dir(::fcntl(root_fd_, F_DUPFD_CLOEXEC, 0));
        if (!dir.valid()) return Error{errno_text(errno)};
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const char* name = parts[i].c_str();
            Fd next(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next.valid() && errno == ENOENT && create) {
                if (::mkdirat(dir.get(), name, 0755) != 0 && errno != EEXIST) return Error{errno_text(errno)};
                next = Fd(::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            }
            if (!next.valid()) {
                // O_NOFOLLOW with O_DIRECTORY turns a link or plain file on the way into one of
                // these errors, which is what keeps writes below the root.
                if (errno == ELOOP || errno == ENOTDIR) return Error{"the package writes through a link or file"};
                return Error{errno_text(errno)};
            }
            dir = std::move(next);
        }
        return dir;
    }

    VoidResult unpack_entry(archive* a, archive_entry* entry) {
        const char* raw_path = archive_entry_pathname(entry);
        std::string shown = raw_path ? raw_path : "";
        auto refuse = [&](const std::string& why) { return Error{"the package's entry \"" + shown + "\" " + why}; };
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
        // Missing parents are made here, so a file may come before its folder in the archive; the
        // folder's own entry is then accepted by the AE_IFDIR case.
        Result<Fd> parent = open_parent(*parts, true);
        if (!parent) return refuse("cannot be written: " + parent.error().text);
        const char* name = parts->back().c_str();

        // Tested before the type, so an entry with a hard link target is never written as a file.
        // The target is read as a path from the package's root and must be unpacked already;
        // create is false so that a wrong target makes no folders.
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
                // The folder gets 0755 less the umask, whatever mode the archive gives. A name
                // that exists already passes only as a real folder, not as a link to one.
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
                // The depth counts the folders above the link: lib/sub/x has three parts, so up to
                // two leading ".." are allowed.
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
        // O_EXCL makes a second entry of the same name fail instead of overwriting the first. Only
        // the owner has access until the contents are complete; fchmod then sets the final mode,
        // which the umask does not reduce.
        Fd out(::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.valid()) return refuse("cannot be created: " + errno_text(errno));
        char buffer[64 * 1024];
        for (;;) {
            la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
            if (n == 0) break;
            if (n < 0) return refuse(std::string("is damaged: ") + error_of(a));
            // bytes_ runs over all files and is checked before the block is written, so no more
            // than max_bytes of contents reach the disk. It counts bytes really unpacked, not
            // sizes stated in headers.
            bytes_ += static_cast<std::uint64_t>(n);
            if (bytes_ > limits_.max_bytes) return Error{"the package unpacks to more than its limit"};
            // write may take only part of a block: if 40000 of 65536 bytes are taken, the next
            // call offers the remaining 25536.
            for (la_ssize_t done = 0; done < n;) {
                ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return refuse("cannot be written: " + errno_text(errno));
                done += w;
            }
        }
        // The contents are flushed here, before a later rename makes them the program.
        if (::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0) {
            return refuse("cannot be written: " + errno_text(errno));
        }
        return ok_result();
    }

    int root_fd_;
    UnpackLimits limits_;
    std::uint64_t entries_ = 0;
    std::uint64_t bytes_ = 0;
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

// A new empty folder beside program_folder, named after it.
Result<std::string> make_sibling(const std::string& program_folder, std::string_view purpose) {
    // A folder in the same parent can normally be renamed into place, which rename cannot do
    // across file systems. mkdtemp fills in the six X within tmpl, which is then the real path.
    std::string tmpl = (fs::path(parent_of(program_folder)) / (sibling_prefix(program_folder, purpose) + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) return Error{"cannot make a folder beside " + program_folder + ": " + errno_text(errno)};
    return tmpl;
}

// Removes what an install that was cut short (the process killed) left
// beside the program folder. Only this program's instance installs into its
// folder, so nothing of another install is running.
void remove_leftovers(const std::string& program_folder) {
    std::error_code ec;
    std::vector<fs::path> stale;
    for (const auto& entry : fs::directory_iterator(parent_of(program_folder), ec)) {
        std::string name = entry.path().filename().string();
        for (std::string_view purpose : {kUnpackPurpose, kAsidePurpose}) {
            std::string prefix = sibling_prefix(program_folder, purpose);
            // The exact length spares similar names: for a folder named app, the prefix
            // ".app.update-" has 12 characters, so only names of 18 match.
            if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) {
                stale.push_back(entry.path());
            }
        }
    }
    // Deleting waits until the listing is over, so the parent is not changed while it is being
    // read.
    for (const auto& path : stale) remove_tree(path.string());
}

void sync_folder(const std::string& path) {
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) ::fsync(dir.get());
}

}  // namespace

Result<std::string> running_program_folder() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Error{"cannot read the program's path: " + ec.message()};
    return exe.parent_path().string();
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

Result<std::string> unpack_beside(std::string_view archive, const std::string& program_folder,
                                  const UnpackLimits& limits) {
    // This has to precede make_sibling, or the fresh folder would match the pattern and be deleted
    // as well.
    remove_leftovers(program_folder);
    Result<std::string> folder = make_sibling(program_folder, kUnpackPurpose);
    if (!folder) return folder;
    auto fail = [&](const std::string& text) -> Result<std::string> {
        remove_tree(*folder);
        return Error{text};
    };
    Fd root(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.valid()) return fail("cannot open " + *folder + ": " + errno_text(errno));
    if (VoidResult r = Unpacker(root.get(), limits).run(archive); !r) return fail(r.error().text);

    struct stat exe {};
    // Links are not followed, so a symbolic link with the executable's name does not count.
    if (::fstatat(root.get(), std::string(kProgramExecutable).c_str(), &exe, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(exe.st_mode) || (exe.st_mode & S_IXUSR) == 0) {
        return fail("the package holds no executable " + std::string(kProgramExecutable));
    }
    // The new folder gets the old one's permissions (mkdtemp made it 0700).
    struct stat old {};
    // The owner has full access and nobody else gets write: an old 0775 gives 0755, and an old
    // 0550 gives 0750. It is set last, so the folder stays private while it is filled.
    mode_t mode = ::stat(program_folder.c_str(), &old) == 0 ? (old.st_mode & 0755) | 0700 : 0755;
    if (::fchmod(root.get(), mode) != 0 || ::fsync(root.get()) != 0) {
        return fail("cannot finish " + *folder + ": " + errno_text(errno));
    }
    return folder;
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

VoidResult install_package(std::string_view archive, const std::string& program_folder,
                           const UnpackLimits& limits) {
    // The program folder is not touched until unpacking has succeeded; from then on swap_in
    // removes the new folder if it fails.
    Result<std::string> folder = unpack_beside(archive, program_folder, limits);
    if (!folder) return Error{folder.error().text};
    return swap_in(*folder, program_folder);
}

VoidResult restart_program(const std::string& program_folder, const std::vector<std::string>& args) {
    std::string exe = (fs::path(program_folder) / kProgramExecutable).string();
    // argv only borrows the strings of args and exe, which live until execv replaces the process.
    // The list must end in a null pointer; when args is empty, the executable's path serves as the
    // first argument.
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    if (argv.empty()) argv.push_back(exe.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    return Error{"cannot start " + exe + ": " + errno_text(errno)};
}

}  // namespace nalvo::updates
