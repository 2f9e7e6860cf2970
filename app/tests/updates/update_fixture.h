// Fixtures of the updater's tests: temporary folders, an installed-looking
// program folder and its snapshot, test keys (minisign and TLS), signed
// releases made by scripts/make-release.sh, tar.gz archives with any entries,
// and the loopback server app/testing/updates/update_server.py.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../test_support.h"
#include "updates/updater.h"

namespace nalvo::updates::test {

// A path below the source tree.
std::string source_path(const std::string& relative);

// Runs argv (argv[0] looked up in PATH) and returns its exit status (-1 when
// it could not run or was killed).
int run_command(const std::vector<std::string>& argv);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content, unsigned mode = 0644);

// Temporary folders, removed with their contents (tests/test_support.h).
using nalvo::test::TempDir;

// Standard base64 with padding (the inverse of decode_base64).
std::string encode_base64(const std::string& bytes);

// What make-test-keys.sh made in dir.
struct TestKeys {
    std::string dir;
    std::string pubkey;      // the updater's form: base64 of minisign.pub
    std::string secret_key;  // minisign.key
    std::string cert, key;   // the server's certificate (also the test's only CA) and key
};
TestKeys make_test_keys(const std::string& dir);

// The bytes of a small shared object built for this machine, the stand-in for
// the program module.
std::string module_bytes();

// The executable of a fake program of that version: a script that prints the
// version for --version, and else writes "<version> <its arguments>" to the
// file named by $NALVO_TEST_RUN_LOG.
std::string program_script(const std::string& version);

// A program folder as installed: the executable korvanti-nalvo
// (program_script), the module libnalvo-desktop.so (module_bytes), the helper
// nalvo-pdf-helper and a data file in a subfolder.
void make_program_folder(const std::string& folder, const std::string& version);

// Every entry below folder: relative path -> type, permission bits and
// content (its size and hash) or link target. Two equal snapshots mean an
// unchanged folder.
std::map<std::string, std::string> snapshot(const std::string& folder);

// The names beside folder in its parent folder, folder's own excluded
// (an install must leave nothing there).
std::vector<std::string> siblings(const std::string& folder);

// scripts/make-release.sh with these arguments added to --version,
// --secret-key, --out and --base-url; asserts that it succeeded. Returns the
// package's path.
std::string make_release(const TestKeys& keys, const std::string& version, const std::string& out,
                         const std::string& base_url, const std::vector<std::string>& more);

// minisign's signature of file, with the trusted comment that the release
// script gives a package of version; the signature file's text.
std::string sign_file(const TestKeys& keys, const std::string& file, const std::string& version);

// One entry of an archive made by make_archive.
struct TarEntry {
    enum class Kind { file, dir, symlink, hardlink, fifo, chardev };
    Kind kind = Kind::file;
    std::string path;
    std::string content;  // file: its bytes; symlink and hardlink: the target
    unsigned mode = 0644;
};
// A pax tar archive, gzip-compressed, holding exactly these entries.
std::string make_archive(const std::vector<TarEntry>& entries);

// The entries of a working program of version, as make_program_folder
// writes them (without the data file), followed by more.
std::vector<TarEntry> program_entries(const std::string& version, const std::vector<TarEntry>& more = {});

// The same with the file at path replaced by content with mode (without
// content: left out).
std::vector<TarEntry> program_with(const std::string& version, const std::string& path,
                                   const std::optional<std::string>& content, unsigned mode = 0755);

// The loopback server over root, HTTPS when keys are given, else plain HTTP;
// stopped when this object goes.
class TestServer {
public:
    TestServer(const std::string& root, const std::string& log, const TestKeys* keys);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    // "https://127.0.0.1:PORT" (or http), followed by path.
    std::string url(const std::string& path) const;
    // The paths asked for so far, in order.
    std::vector<std::string> requests() const;

private:
    pid_t pid_ = -1;
    std::string base_, log_;
};

// Settings for a check of endpoint with the test's key and CA, running
// version 1.1.0, replacing folder.
UpdaterSettings test_settings(const TestKeys& keys, const std::string& endpoint, const std::string& folder);

}  // namespace nalvo::updates::test
