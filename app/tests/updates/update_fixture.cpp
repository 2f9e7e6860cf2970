/*
 * Supplies the updater tests with fake programs, archives, signed releases and a local update
 * server. program_entries is the one description of a working program: make_program_folder writes
 * it to disk, and the tests pass it through make_archive to get a package. Keys, signatures and
 * releases come from outside commands run by run_command, and TestServer keeps one such process
 * alive for as long as the object lives. Most helpers report trouble as a test failure or as an
 * empty result, not as an exception.
 */
#include "update_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace nalvo::updates::test {

namespace fs = std::filesystem;

std::string source_path(const std::string& relative) { return std::string(NALVO_SOURCE_DIR) + "/" + relative; }

namespace {

// The pointers lead into argv's own strings, which outlive the call. Gives -1 when the program
// cannot be started.
pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp searches PATH and returns the error number itself, so any value but 0 is a
    // failure.
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    return pid;
}

}  // namespace

int run_command(const std::vector<std::string>& argv) {
    pid_t pid = spawn(argv);
    if (pid < 0) return -1;
    int status = 0;
    // A signal that arrives during the wait must not be taken for the child's end.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal gives -1, the same as one that never started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A missing file reads as an empty string. TestServer relies on that to notice that no port was
// written.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& content, unsigned mode) {
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream closes at the end of this statement, so the content is complete before
    // the mode is set, and a script can be run right away. chmod is needed for the exact mode, as
    // the umask does not affect it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
}

std::string encode_base64(const std::string& bytes) {
    // The length macro counts the terminating NUL: 3 bytes need 4 characters and so give 5.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

TestKeys make_test_keys(const std::string& dir) {
    EXPECT_EQ(run_command({"bash", source_path("app/testing/updates/make-test-keys.sh"), dir}), 0);
    // The public key is held as text, the others as paths, because the commands and the server
    // take files.
    TestKeys k{dir, read_file(dir + "/pubkey.b64"), dir + "/minisign.key", dir + "/cert.pem", dir + "/key.pem"};
    ::chmod(k.cert.c_str(), 0644);
    return k;
}

std::string module_bytes() {
    // Read once per process; callers get a copy they may patch.
    static const std::string bytes = read_file(NALVO_FAKE_MODULE);
    return bytes;
}

std::string program_script(const std::string& version) {
    // With --version the script prints the bare version. Otherwise it writes the version and its
    // arguments to the log file, for example \"1.2.0 --background\".
    return "#!/bin/sh\nif [ \"$1\" = --version ]; then echo " + version + "; exit 0; fi\necho \"" + version +
           " $*\" > \"$NALVO_TEST_RUN_LOG\"\n";
}

void make_program_folder(const std::string& folder, const std::string& version) {
    for (const TarEntry& e : program_entries(version)) write_file(folder + "/" + e.path, e.content, e.mode);
    // This file is not part of program_entries, so after an install its absence shows that nothing
    // of the old folder was kept.
    write_file(folder + "/share/data.txt", "data of " + version + "\n", 0644);
}

std::vector<TarEntry> program_entries(const std::string& version, const std::vector<TarEntry>& more) {
    std::vector<TarEntry> entries = {
        {TarEntry::Kind::file, "korvanti-nalvo", program_script(version), 0755},
        {TarEntry::Kind::file, "libnalvo-desktop.so", module_bytes(), 0644},
        {TarEntry::Kind::file, "nalvo-pdf-helper", "#!/bin/sh\necho helper " + version + "\n", 0755}};
    // Added last, so these entries can refer to the program's files or repeat them.
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
}

std::vector<TarEntry> program_with(const std::string& version, const std::string& path,
                                   const std::optional<std::string>& content, unsigned mode) {
    std::vector<TarEntry> entries;
    // The loop keeps the returned list alive, so its entries can be moved out.
    for (TarEntry& e : program_entries(version)) {
        if (e.path != path) entries.push_back(std::move(e));
    }
    // Without content the path is simply left out. With a path the program does not have, this
    // adds a file and replaces nothing.
    if (content) entries.push_back({TarEntry::Kind::file, path, *content, mode});
    return entries;
}

std::map<std::string, std::string> snapshot(const std::string& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // Links to folders are not followed, and lstat looks at the link itself, so a link is recorded
    // by its target and not by what is behind it.
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        // The mode is written in decimal: 0755 appears as 493.
        std::string what = std::to_string(st.st_mode & 07777) + " ";
        if (S_ISLNK(st.st_mode)) {
            what += "link " + fs::read_symlink(it->path(), ec).string();
        } else if (S_ISDIR(st.st_mode)) {
            what += "dir";
        } else {
            // The content's size and hash keep a failure's message short.
            std::string content = read_file(it->path());
            what += "file " + std::to_string(content.size()) + " " + std::to_string(std::hash<std::string>{}(content));
        }
        out[fs::relative(it->path(), folder).string()] = what;
    }
    struct stat root {};
    ::lstat(folder.c_str(), &root);
    // The folder's own entry holds the whole mode with the type bits, so a folder replaced by
    // something else shows up too.
    out["."] = std::to_string(root.st_mode);
    return out;
}

// Hidden names are included, which matters because the installer's working folders begin with a
// dot. The order is whatever the directory gives.
std::vector<std::string> siblings(const std::string& folder) {
    std::vector<std::string> names;
    fs::path self = fs::path(folder).filename();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(folder).parent_path(), ec)) {
        if (e.path().filename() != self) names.push_back(e.path().filename().string());
    }
    return names;
}

std::string make_release(const TestKeys& keys, const std::string& version, const std::string& out,
                         const std::string& base_url, const std::vector<std::string>& more) {
    std::vector<std::string> argv = {"bash", source_path("scripts/make-release.sh"), "--version", version,
                                     "--secret-key", keys.secret_key, "--out", out, "--base-url", base_url};
    argv.insert(argv.end(), more.begin(), more.end());
    EXPECT_EQ(run_command(argv), 0) << "make-release.sh failed";
    // The name is put together here and not taken from the script's output, so it has to follow
    // the script's naming.
    return out + "/korvanti-nalvo-" + version + "-" + std::string(this_platform()) + ".tar.gz";
}

std::string sign_file(const TestKeys& keys, const std::string& file, const std::string& version) {
    const std::string sig = file + ".minisig";
    // The text after -t becomes part of what is signed. For a file a.tar.gz and version 1.2.0 it
    // is \"file:a.tar.gz\", a tab, and \"version:1.2.0\".
    EXPECT_EQ(run_command({"minisign", "-S", "-s", keys.secret_key, "-m", file, "-x", sig, "-t",
                           "file:" + fs::path(file).filename().string() + "\tversion:" + version}),
              0)
        << "minisign failed";
    return read_file(sig);
}

namespace {

// libarchive calls this with each finished block; returning the full length tells it that
// everything was taken.
la_ssize_t append_to_string(archive*, void* user, const void* buffer, size_t length) {
    static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

}  // namespace

// Writes the entries in the given order and with their paths as they stand, so tests can build
// packages with escaping paths or duplicates.
std::string make_archive(const std::vector<TarEntry>& entries) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    // A last block size of 1 turns padding off, so the string ends where the compressed data ends.
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open(a, &out, nullptr, &append_to_string, nullptr);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, e.mode);
        switch (e.kind) {
            case TarEntry::Kind::file:
                archive_entry_set_filetype(entry, AE_IFREG);
                // The size is part of the header and has to be known before the header is written.
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
                break;
            case TarEntry::Kind::dir:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case TarEntry::Kind::symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.content.c_str());
                break;
            case TarEntry::Kind::hardlink:
                // A hard link is a regular file entry with a target, and it carries no data of its
                // own.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.content.c_str());
                break;
            case TarEntry::Kind::fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
            case TarEntry::Kind::chardev:
                archive_entry_set_filetype(entry, AE_IFCHR);
                archive_entry_set_rdevmajor(entry, 1);
                archive_entry_set_rdevminor(entry, 3);
                break;
        }
        archive_write_header(a, entry);
        // For the link kinds content is the target, already stored in the header, so only files
        // write data.
        if (e.kind == TarEntry::Kind::file && !e.content.empty()) {
            archive_write_data(a, e.content.data(), e.content.size());
        }
        archive_entry_free(entry);
    }
    // Closing pushes the remaining compressed data into out, so out is complete only after this.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

TestServer::TestServer(const std::string& root, const std::string& log, const TestKeys* keys) : log_(log) {
    // The object's address keeps the port files of servers that are alive at the same time apart.
    std::string port_file = root + "/../port-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
    std::vector<std::string> argv = {"python3", source_path("app/testing/updates/update_server.py"),
                                     "--root", root, "--port-file", port_file, "--log", log};
    if (keys) {
        // With keys the server speaks https, without them plain http; base_ below follows the same
        // choice.
        argv.insert(argv.end(), {"--cert", keys->cert, "--key", keys->key});
    }
    pid_ = spawn(argv);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Gives up after 20 seconds, or at once when the process could not be started.
    while (pid_ > 0 && !fs::exists(port_file) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string port = read_file(port_file);
    // The failure is recorded but the constructor still finishes, with an empty base_; a process
    // that did start is stopped by the destructor.
    if (port.empty()) {
        ADD_FAILURE() << "the test server did not start";
        return;
    }
    base_ = std::string(keys ? "https" : "http") + "://127.0.0.1:" + port;
}

TestServer::~TestServer() {
    // Without this check a failed start would pass -1 to kill, which signals every process the
    // user may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::string TestServer::url(const std::string& path) const { return base_ + path; }

std::vector<std::string> TestServer::requests() const {
    std::vector<std::string> lines;
    // The log is read afresh on each call, so the result covers the requests logged up to now.
    std::istringstream in(read_file(log_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

UpdaterSettings test_settings(const TestKeys& keys, const std::string& endpoint, const std::string& folder) {
    UpdaterSettings s;
    s.endpoint = endpoint;
    s.pubkey = keys.pubkey;
    // The version that InstallTest also puts in its folder, older than the 1.2.0 of its packages.
    s.running_version = "1.1.0";
    s.program_folder = folder;
    // The server's own certificate serves as the authority, so its https connection can be
    // verified without the system's certificates.
    s.ca_file = keys.cert;
    // Short limits, so that a server that hangs on purpose or by mistake fails a test within
    // seconds.
    s.connect_timeout = std::chrono::seconds(5);
    s.stall_timeout = std::chrono::seconds(5);
    s.manifest_timeout = std::chrono::seconds(10);
    s.package_timeout = std::chrono::seconds(20);
    return s;
}

}  // namespace nalvo::updates::test
