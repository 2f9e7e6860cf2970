/*
 * Checks that a folder holds the program's files in a form this machine can run.
 * check_program_files opens the folder once and passes its descriptor to check_one for each entry
 * of kProgramFiles, stopping at the first that fails. check_one classifies a file by its first
 * bytes and compares ELF headers with that of the running executable, read once and kept for the
 * life of the process.
 */
#include "updates/program_files.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

namespace nalvo::updates {

namespace {

// What of an ELF header tells whether a file is for this machine, and what it is.
struct ElfIdentity {
    unsigned char elf_class = 0;  // ELFCLASS32 / ELFCLASS64
    unsigned char data = 0;       // ELFDATA2LSB / ELFDATA2MSB
    std::uint16_t type = 0;       // ET_EXEC, ET_DYN, ...
    std::uint16_t machine = 0;    // EM_X86_64, EM_AARCH64, ...
};

enum class Start { elf, script, other };

struct Head {
    Start start = Start::other;
    ElfIdentity elf;
};

// The first bytes of an open file, read from its start.
std::optional<Head> read_head(int fd) {
    unsigned char b[EI_NIDENT + 4] = {};
    ssize_t n;
    do n = ::pread(fd, b, sizeof b, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    Head h;
    // Two bytes settle a script, but an ELF file needs all 20; a shorter or empty file stays
    // Start::other, which is not a read error.
    if (n >= 2 && b[0] == '#' && b[1] == '!') {
        h.start = Start::script;
    } else if (n == static_cast<ssize_t>(sizeof b) && std::memcmp(b, ELFMAG, SELFMAG) == 0) {
        h.start = Start::elf;
        h.elf.elf_class = b[EI_CLASS];
        h.elf.data = b[EI_DATA];
        // e_type and e_machine follow e_ident in both classes, in the file's byte order.
        auto half = [&](int at) {
            // On a little-endian file the bytes 3E 00 give 0x00 << 8 | 0x3E = 62, EM_X86_64.
            return h.elf.data == ELFDATA2MSB ? static_cast<std::uint16_t>(b[at] << 8 | b[at + 1])
                                             : static_cast<std::uint16_t>(b[at + 1] << 8 | b[at]);
        };
        h.elf.type = half(EI_NIDENT);
        h.elf.machine = half(EI_NIDENT + 2);
    }
    return h;
}

// The running executable's identity: what "this machine" runs.
const std::optional<ElfIdentity>& own_identity() {
    // A failure is kept too: every later ELF file is then refused, while scripts still pass as
    // executables.
    static const std::optional<ElfIdentity> id = []() -> std::optional<ElfIdentity> {
        int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        std::optional<Head> h = read_head(fd);
        ::close(fd);
        if (!h || h->start != Start::elf) return std::nullopt;
        return h->elf;
    }();
    return id;
}

// Returns an empty string when the file passes, otherwise the end of a sentence that the caller
// starts with the file's name.
std::string check_one(int dir_fd, const ProgramFile& file) {
    const std::string name(file.name);
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. Links are followed, so
    // the checks below judge the target.
    int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? "is missing" : std::string("cannot be opened: ") + std::strerror(errno);
    struct stat st {};
    std::optional<Head> head;
    const bool is_file = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (is_file) head = read_head(fd);
    ::close(fd);
    if (!is_file) return "is not a file";
    if (!head) return "cannot be read";

    const std::optional<ElfIdentity>& own = own_identity();
    const bool elf_here = head->start == Start::elf && own && head->elf.elf_class == own->elf_class &&
                          head->elf.data == own->data && head->elf.machine == own->machine;
    switch (file.kind) {
        case ProgramFileKind::executable:
            if ((st.st_mode & S_IXUSR) == 0) return "is not executable";
            if (head->start == Start::script) return {};
            // Position-independent executables are ET_DYN as well, so both types count as
            // programs.
            if (elf_here && (head->elf.type == ET_EXEC || head->elf.type == ET_DYN)) return {};
            return "is not a program for this machine";
        case ProgramFileKind::module:
            if (elf_here && head->elf.type == ET_DYN) return {};
            return "is not a shared library for this machine";
    }
    return "is of no known kind";
}

}  // namespace

VoidResult check_program_files(const std::string& folder) {
    int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return Error{"cannot open " + folder + ": " + std::strerror(errno)};
    for (const ProgramFile& file : kProgramFiles) {
        std::string why = check_one(dir_fd, file);
        if (!why.empty()) {
            ::close(dir_fd);
            return Error{"the program's " + std::string(file.name) + " " + why};
        }
    }
    ::close(dir_fd);
    return ok_result();
}

}  // namespace nalvo::updates
