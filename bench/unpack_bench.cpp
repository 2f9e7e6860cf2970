// The cost of installing update packages whose shape is large or hostile:
// one of 19,990 folders nested in each other, one of 20,000 files (the
// program built in this tree and 19,997 small text files in 100 folders),
// the same number of files as deep as a package may go, and one whose 4 MB
// inflate to 4 GB. Each is made in memory, then installed over
// a copy of this tree's program with install_package, and the time it took
// (wall clock and CPU, the version check's process included) is printed with
// the outcome.
//   nalvo_bench_unpack [--dir DIR]   (DIR: where the program folder is made; default the temporary folder)
#include <archive.h>
#include <archive_entry.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "state/version.h"
#include "updates/install.h"
#include "updates/program_files.h"

namespace fs = std::filesystem;
using nalvo::updates::InstallLimits;

namespace {

la_ssize_t append(archive*, void* out, const void* data, size_t n) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), n);
    return static_cast<la_ssize_t>(n);
}

// A gzip-compressed pax archive written by fill, which adds its entries with add().
class ArchiveWriter {
public:
    ArchiveWriter() {
        a_ = archive_write_new();
        archive_write_add_filter_gzip(a_);
        archive_write_set_format_pax_restricted(a_);
        archive_write_set_bytes_in_last_block(a_, 1);
        archive_write_open(a_, &out_, nullptr, &append, nullptr);
    }
    void add(const std::string& path, bool dir, const std::string& content = "", unsigned mode = 0644) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, path.c_str());
        archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(e, dir ? 0755 : mode);
        archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
        archive_write_header(a_, e);
        if (!content.empty()) archive_write_data(a_, content.data(), content.size());
        archive_entry_free(e);
    }
    // Adds size zero bytes to one file, written in pieces.
    void add_zeros(const std::string& path, std::uint64_t size) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, path.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(size));
        archive_write_header(a_, e);
        const std::string block(1 << 20, '\0');
        for (std::uint64_t done = 0; done < size; done += block.size()) archive_write_data(a_, block.data(), block.size());
        archive_entry_free(e);
    }
    std::string finish() {
        archive_write_close(a_);
        archive_write_free(a_);
        return std::move(out_);
    }

private:
    archive* a_ = nullptr;
    std::string out_;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The files of the program as a package holds them.
void add_program(ArchiveWriter& w) {
    for (const auto& file : nalvo::updates::kProgramFiles) {
        const std::string name(file.name);
        const unsigned mode = file.kind == nalvo::updates::ProgramFileKind::executable ? 0755 : 0644;
        w.add(name, false, read_file(fs::path(NALVO_PROGRAM_DIR) / name), mode);
    }
}

double cpu_seconds() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        getrusage(who, &u);
        total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                 static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

void run(const std::string& what, const std::string& package, const fs::path& root) {
    const fs::path folder = root / "lib" / "korvanti-nalvo";
    fs::remove_all(root);
    fs::create_directories(folder);
    for (const auto& file : nalvo::updates::kProgramFiles) {
        const std::string name(file.name);
        fs::copy_file(fs::path(NALVO_PROGRAM_DIR) / name, folder / name);
    }

    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    nalvo::VoidResult r = nalvo::updates::install_package(package, folder.string(), nalvo::app_version(), InstallLimits{});
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu_before;
    std::printf("%-34s package %9.2f MB  %8.3f s wall  %8.3f s CPU  %s\n", what.c_str(),
                static_cast<double>(package.size()) / 1e6, wall, cpu,
                r.ok() ? "installed" : ("refused: " + r.error().text).c_str());
    std::fflush(stdout);
    fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
    fs::path dir = fs::temp_directory_path();
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--dir") dir = argv[++i];
    const fs::path root = dir / ("nalvo-bench-unpack-" + std::to_string(::getpid()));

    {
        ArchiveWriter w;
        add_program(w);
        std::string path;
        for (int i = 0; i < 19'990; ++i) {
            path += "a/";
            w.add(path, true);
        }
        run("19,990 nested folders", w.finish(), root);
    }
    {
        ArchiveWriter w;
        add_program(w);
        const std::string text = "Korvanti Nalvo keeps an index of the user's files. ";
        for (int i = 0; i < 19'997; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "share/d%02d/file-%05d.txt", i % 100, i);
            std::string content;
            for (int k = 0; k < 1 + i % 20; ++k) content += text;
            w.add(name, false, content);
        }
        run("20,000 files in 100 folders", w.finish(), root);
    }
    {
        // The deepest a package may go: every file 31 folders down.
        ArchiveWriter w;
        add_program(w);
        std::string deep;
        for (int i = 0; i < 31; ++i) deep += "d/";
        for (int i = 0; i < 19'997; ++i) w.add(deep + "file-" + std::to_string(i) + ".txt", false, "some text\n");
        run("20,000 files 31 folders deep", w.finish(), root);
    }
    {
        ArchiveWriter w;
        add_program(w);
        w.add_zeros("zeros", 4ull << 30);
        run("4 GB of zeros in one file", w.finish(), root);
    }
    return 0;
}
