/*
 * Tests a whole update check against real HTTPS and plain HTTP servers: which releases are
 * installed, which are refused, and that a refused one changes nothing. The fixture publishes
 * signed releases below a folder that both servers serve, and tests then edit the manifest,
 * signature or package on disk before running the check. Results are judged by snapshots of the
 * program folder, the names beside it, the count of restart requests and the servers' request
 * logs. Further tests cover the restart into the new version, a folder without write access, and
 * the settings built into the program and its releases.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>

#include "update_fixture.h"
#include "updates/restart.h"
#include "updates/updater.h"

namespace nalvo::updates {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::TarEntry;

// A program folder of version 1.1.0 to update, an HTTPS server and a plain
// one over the same files, releases published below www/<name>/.
class UpdaterTest : public ::testing::Test {
protected:
    // The order matters: the HTTPS server needs the keys and the served folder, and before_ must
    // be taken once the program folder is complete, as expect_unchanged compares with it.
    void SetUp() override {
        keys_ = test::make_test_keys(dir_ / "keys");
        fs::create_directories(www_);
        https_ = std::make_unique<test::TestServer>(www_, dir_ / "https.log", &keys_);
        plain_ = std::make_unique<test::TestServer>(www_, dir_ / "plain.log", nullptr);
        folder_ = dir_ / "install/lib/korvanti-nalvo";
        test::make_program_folder(folder_, "1.1.0");
        before_ = test::snapshot(folder_);
    }

    // Publishes a release made from a program folder of that version; returns
    // the manifest's https URL.
    std::string publish(const std::string& name, const std::string& version, std::vector<std::string> more = {},
                        const test::TestKeys* signer = nullptr) {
        std::string build = dir_ / ("build-" + name);
        // A caller that passes --package brings a finished package, so no program folder is built.
        // Otherwise the folder stays at build-<name>, where tests compare the installed result
        // with it.
        if (std::find(more.begin(), more.end(), "--package") == more.end()) {
            test::make_program_folder(build, version);
            more.insert(more.end(), {"--folder", build});
        }
        // signer changes only the key that signs the release. The server keeps the certificate
        // from keys_, so such a release still downloads and fails on its signature alone.
        package_ = test::make_release(signer ? *signer : keys_, version, www_ + "/" + name,
                                      https_->url("/" + name + "/"), more);
        packages_[name] = package_;
        return https_->url("/" + name + "/latest.json");
    }

    // Rewrites the published manifest in place, without signing anything again. The redirect test
    // still installs after its URL was changed this way, so the signature does not cover the
    // manifest's URL.
    void edit_manifest(const std::string& name, const std::function<void(Json&)>& edit) {
        std::string path = www_ + "/" + name + "/latest.json";
        Json m = Json::parse(test::read_file(path));
        edit(m);
        test::write_file(path, m.dump());
    }
    // Changes the text of the signature file inside the manifest.
    void edit_signature(const std::string& name, const std::function<void(std::string&)>& edit) {
        // The manifest holds the signature file's whole text as base64, so it is decoded, edited
        // as text and encoded again. value() expects that the manifest still has a well-formed
        // signature.
        edit_manifest(name, [&](Json& m) {
            Json& p = m["platforms"][std::string(this_platform())];
            std::string sig = decode_base64(p["signature"].get<std::string>()).value();
            edit(sig);
            p["signature"] = test::encode_base64(sig);
        });
    }
    void set_package_url(const std::string& name, const std::string& url) {
        edit_manifest(name, [&](Json& m) { m["platforms"][std::string(this_platform())]["url"] = url; });
    }
    // The package's path on the server.
    std::string package_path(const std::string& name) const {
        // at() throws for a name that was never published, so a mistyped name cannot pass as a
        // package that was not requested.
        return "/" + name + "/" + fs::path(packages_.at(name)).filename().string();
    }

    // Looks for the exact path in the server's log, which covers the server's whole life. Tests
    // that publish several releases therefore give each its own name.
    bool requested(const test::TestServer& server, const std::string& path) const {
        auto r = server.requests();
        return std::find(r.begin(), r.end(), path) != r.end();
    }

    VoidResult check(const UpdaterSettings& settings) {
        // The callback only counts, so an installed update does not replace the test process, and
        // the folder can be inspected afterwards.
        return check_and_install_update(settings, [this] { ++restarts_; });
    }
    UpdaterSettings settings(const std::string& endpoint) const { return test::test_settings(keys_, endpoint, folder_); }

    // Holds only while no check of this test has installed anything: before_ is never taken again
    // and restarts_ is never reset.
    void expect_unchanged() {
        EXPECT_EQ(test::snapshot(folder_), before_);
        EXPECT_EQ(test::siblings(folder_), std::vector<std::string>{});
        EXPECT_EQ(restarts_, 0);
    }

    // Must stay the first member: www_ is initialised from it, and members are destroyed in
    // reverse order, so the servers stop before their files are removed.
    test::TempDir dir_;
    std::string www_ = dir_ / "www";
    test::TestKeys keys_;
    std::unique_ptr<test::TestServer> https_, plain_;
    std::string folder_, package_;  // package_: the last one published
    std::map<std::string, std::string> packages_;
    std::map<std::string, std::string> before_;
    int restarts_ = 0;
};

TEST_F(UpdaterTest, DownloadsNothingUnlessTheReleaseIsNewer) {
    // The running version is 1.1.0, so these are the same version, an older one, and a
    // pre-release, which semantic versioning orders before its release.
    for (const char* version : {"1.1.0", "1.0.9", "1.1.0-rc.1"}) {
        SCOPED_TRACE(version);
        std::string name = std::string("r-") + version;
        std::string endpoint = publish(name, version);
        VoidResult r = check(settings(endpoint));
        // Having nothing newer is a success, not an error. The requests below tell it apart from a
        // check that did nothing: the manifest was fetched, the package was not.
        EXPECT_TRUE(r.ok()) << r.error().text;
        EXPECT_TRUE(requested(*https_, "/" + name + "/latest.json"));
        EXPECT_FALSE(requested(*https_, package_path(name)));
        expect_unchanged();
    }
}

TEST_F(UpdaterTest, InstallsANewerReleaseAndAsksForTheRestart) {
    // Both are newer than the running version in the settings, which stays 1.1.0. The second round
    // therefore replaces a folder that already holds 1.1.1.
    for (const char* version : {"1.1.1", "1.2.0"}) {
        SCOPED_TRACE(version);
        std::string name = std::string("r-") + version;
        std::string endpoint = publish(name, version);
        int restarts_before = restarts_;
        VoidResult r = check(settings(endpoint));
        ASSERT_TRUE(r.ok()) << r.error().text;
        EXPECT_TRUE(requested(*https_, package_path(name)));
        EXPECT_EQ(restarts_, restarts_before + 1);
        // Snapshots include permission bits and link targets, so this also proves that the
        // executable kept its mode and that no file of the former version remains.
        EXPECT_EQ(test::snapshot(folder_), test::snapshot(dir_ / ("build-" + name)));
        EXPECT_EQ(test::siblings(folder_), std::vector<std::string>{});
    }
    // What the restart then starts: the new version, with this run's arguments.
    std::string log = dir_ / "run.log";
    // Restarting replaces the calling process, so it is done in a child. The child leaves by _exit
    // if the call returns, which keeps it from running the fixture's destructors on the parent's
    // folder and servers.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("NALVO_TEST_RUN_LOG", log.c_str(), 1);
        (void)restart_program(folder_, {"korvanti-nalvo", "--background"});
        ::_exit(99);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The log's version comes from the script in the updated folder, and the arguments are those
    // after argv[0], so the program's name is not among them.
    EXPECT_EQ(test::read_file(log), "1.2.0 --background\n");
}

TEST_F(UpdaterTest, FollowsHttpsRedirectsAndTakesLegacySignatures) {
    publish("legacy", "1.1.1", {"--legacy"});
    // The server is given the full target URL after /_redirect/. The package's own path appears in
    // the log only if the updater followed the redirect.
    set_package_url("legacy", https_->url("/_redirect/" + https_->url(package_path("legacy"))));
    ASSERT_TRUE(check(settings(https_->url("/legacy/latest.json"))).ok());
    EXPECT_TRUE(requested(*https_, package_path("legacy")));
    EXPECT_EQ(test::snapshot(folder_), test::snapshot(dir_ / "build-legacy"));
}

TEST_F(UpdaterTest, EveryFailureLeavesTheProgramFolderAsItWas) {
    // A second, unrelated set: its key signs a release that must be refused, and its certificate
    // later serves as a CA that did not issue the server's.
    test::TestKeys other = test::make_test_keys(dir_ / "other-keys");
    // A release of 1.1.1 whose package is made of these entries, signed as the
    // release script signs (which itself would refuse to pack most of them).
    auto signed_archive = [&](const std::string& name, const std::vector<TarEntry>& entries) {
        // Publishing first gives a valid manifest for 1.1.1. The package is then overwritten and
        // signed again with the right key, so the check gets past the signature and has to refuse
        // the contents.
        std::string endpoint = publish(name, "1.1.1");
        test::write_file(package_, test::make_archive(entries));
        std::string signature = test::sign_file(keys_, package_, "1.1.1");
        edit_signature(name, [&](std::string& sig) { sig = signature; });
        return endpoint;
    };
    auto program_with = [](const std::string& path, const std::optional<std::string>& content, unsigned mode = 0755) {
        return test::program_with("1.1.1", path, content, mode);
    };
    auto program_and = [](const std::vector<TarEntry>& more) { return test::program_entries("1.1.1", more); };
    // A program of another machine than this one.
    std::string foreign = test::module_bytes();
    // Offset 18 is the low byte of e_machine in a little-endian ELF header, after 16 bytes of
    // e_ident and 2 of e_type. On x86-64 the value 62 (0x3e) becomes 65 (0x41), and the rest of
    // the file stays valid.
    foreign[18] = static_cast<char>(foreign[18] ^ 0x7f);  // e_machine
    std::string deep;
    for (int i = 0; i < 100; ++i) deep += "d/";

    // prepare is a function so that each release is published just before its own check. package_
    // names the last one published, so preparing all cases up front would not work with it.
    struct Case {
        const char* what;
        std::function<UpdaterSettings()> prepare;
    } cases[] = {
        {"a package changed by one byte", [&] {
             std::string endpoint = publish("flip", "1.1.1");
             std::string bytes = test::read_file(package_);
             // Flips one bit in the middle and keeps the size, so a comparison of lengths would
             // not notice.
             bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
             test::write_file(package_, bytes);
             return settings(endpoint);
         }},
        {"a signature by another key", [&] { return settings(publish("other", "1.1.1", {}, &other)); }},
        {"a signature with a wrong key id", [&] {
             std::string endpoint = publish("keyid", "1.1.1");
             edit_signature("keyid", [](std::string& sig) {
                 // a and b enclose the second line of the signature file, without its newline: the
                 // base64 of 2 bytes of algorithm, 8 of key id and 64 of signature.
                 std::size_t a = sig.find('\n') + 1, b = sig.find('\n', a);
                 std::string raw = decode_base64(sig.substr(a, b - a)).value();
                 // Byte 5 lies within the key id (bytes 2 to 9), so the algorithm and the
                 // signature itself stay as they were.
                 raw[5] = static_cast<char>(raw[5] ^ 0x40);
                 sig.replace(a, b - a, test::encode_base64(raw));
             });
             return settings(endpoint);
         }},
        {"a trusted comment changed after signing", [&] {
             std::string endpoint = publish("comment", "1.1.1");
             edit_signature("comment", [](std::string& sig) {
                 std::size_t at = sig.find("version:1.1.1");
                 // The replacement has the same 13 characters in length. The package's own
                 // signature still fits; only minisign's second signature, which covers the
                 // trusted comment, can reveal the change.
                 sig.replace(at, 13, "version:1.1.2");
             });
             return settings(endpoint);
         }},
        {"a truncated signature", [&] {
             std::string endpoint = publish("cut", "1.1.1");
             // The file ends with the second signature, 88 characters of base64, so losing 30
             // characters damages that line and leaves the ones before it whole.
             edit_signature("cut", [](std::string& sig) { sig.resize(sig.size() - 30); });
             return settings(endpoint);
         }},
        {"a signature of another version", [&] {
             std::string endpoint = publish("replay", "1.1.1");
             // The package and its signature are genuine but made for 1.1.1. An old release must
             // not pass as a newer one, so the version in the trusted comment has to agree with
             // the manifest's.
             edit_manifest("replay", [](Json& m) { m["version"] = "1.3.0"; });
             return settings(endpoint);
         }},
        {"a manifest that is not JSON", [&] {
             std::string endpoint = publish("notjson", "1.1.1");
             test::write_file(www_ + "/notjson/latest.json", "{\"version\": \"1.1.1\", \"platforms\": ");
             return settings(endpoint);
         }},
        {"a manifest of the wrong shape", [&] {
             std::string endpoint = publish("shape", "1.1.1");
             // Still valid JSON, but an array where an object keyed by platform belongs. This has
             // to come back as an error and not as an exception from the JSON library.
             edit_manifest("shape", [](Json& m) { m["platforms"] = Json::array({1, 2}); });
             return settings(endpoint);
         }},
        {"a manifest with a version that is none", [&] {
             std::string endpoint = publish("badversion", "1.1.1");
             edit_manifest("badversion", [](Json& m) { m["version"] = "v1.2"; });
             return settings(endpoint);
         }},
        {"a manifest over its cap", [&] {
             std::string endpoint = publish("huge", "1.1.1");
             // The notes alone are 70 * 1024 = 71680 bytes. The manifest is otherwise correct, so
             // its size is the only reason to refuse it.
             edit_manifest("huge", [](Json& m) { m["notes"] = std::string(70 * 1024, 'n'); });
             return settings(endpoint);
         }},
        {"no package for this platform", [&] { return settings(publish("platform", "1.1.1", {"--platform", "linux-other"})); }},
        {"an endpoint answering 404", [&] { return settings(https_->url("/_status/404")); }},
        {"an endpoint answering 500", [&] { return settings(https_->url("/_status/500")); }},
        {"an endpoint closing the connection", [&] { return settings(https_->url("/_close")); }},
        {"a missing manifest", [&] { return settings(https_->url("/nowhere/latest.json")); }},
        {"a package URL answering 404", [&] {
             std::string endpoint = publish("pkg404", "1.1.1");
             set_package_url("pkg404", https_->url("/_status/404"));
             return settings(endpoint);
         }},
        {"a package URL closing the connection", [&] {
             std::string endpoint = publish("pkgclose", "1.1.1");
             set_package_url("pkgclose", https_->url("/_close"));
             return settings(endpoint);
         }},
        {"a plain-HTTP endpoint", [&] {
             publish("plain", "1.1.1");
             // Both servers serve the same files, so the manifest could be fetched here. The
             // scheme is all that is wrong, and it must be refused before any request is sent.
             return settings(plain_->url("/plain/latest.json"));
         }},
        {"a plain-HTTP package URL", [&] {
             std::string endpoint = publish("plainpkg", "1.1.1");
             set_package_url("plainpkg", plain_->url(package_path("plainpkg")));
             return settings(endpoint);
         }},
        {"a redirect to plain HTTP", [&] {
             std::string endpoint = publish("redirect", "1.1.1");
             // The URL in the manifest is HTTPS and only the redirect's target is not, so testing
             // the manifest's URL alone would let this through.
             set_package_url("redirect", https_->url("/_redirect/" + plain_->url(package_path("redirect"))));
             return settings(endpoint);
         }},
        {"a package over its cap", [&] {
             UpdaterSettings s = settings(publish("big", "1.1.1"));
             s.max_package_bytes = 200;
             return s;
         }},
        {"a server certificate that is not trusted", [&] {
             UpdaterSettings s = settings(publish("cert", "1.1.1"));
             s.ca_file = other.cert;
             return s;
         }},
        {"a self-signed certificate and the system's trust", [&] {
             UpdaterSettings s = settings(publish("system", "1.1.1"));
             // Without a CA file the system's trust store decides, and it does not know the
             // certificate made for this test.
             s.ca_file.clear();
             return s;
         }},
        {"an archive with ../x", [&] {
             return settings(signed_archive("dotdot", program_and({{TarEntry::Kind::file, "../x", "x", 0644}})));
         }},
        {"an archive with an absolute path", [&] {
             return settings(signed_archive("absolute", program_and({{TarEntry::Kind::file, "/tmp/nalvo-evil", "x", 0644}})));
         }},
        {"an archive with a link out", [&] {
             // The link itself would lie inside the folder, but its target climbs out of it, so
             // looking at entry paths alone is not enough.
             return settings(
                 signed_archive("linkout", program_and({{TarEntry::Kind::symlink, "etc", "../../../../etc", 0777}})));
         }},
        {"a package without the program module", [&] {
             return settings(signed_archive("nomodule", program_with("libnalvo-desktop.so", std::nullopt)));
         }},
        {"a package without the PDF helper", [&] {
             return settings(signed_archive("nohelper", program_with("nalvo-pdf-helper", std::nullopt)));
         }},
        {"an executable for another machine", [&] {
             return settings(signed_archive("foreignexe", program_with("korvanti-nalvo", foreign)));
         }},
        {"a package whose executable is another version", [&] {
             // Signature, manifest and trusted comment all say 1.1.1, while the script answers
             // --version with 1.1.0. Only the program's own answer gives the mismatch away.
             return settings(signed_archive("otherversion", program_with("korvanti-nalvo", test::program_script("1.1.0"))));
         }},
        {"a package nested 100 folders deep", [&] {
             return settings(signed_archive("deep", program_and({{TarEntry::Kind::file, deep + "x", "x", 0644}})));
         }},
        {"a package that inflates 1000 times", [&] {
             // 16 MiB of zeros shrink to roughly 16 KiB with gzip, so the download is small and
             // the limit has to apply to the unpacked size.
             return settings(signed_archive(
                 "inflating", program_and({{TarEntry::Kind::file, "zeros", std::string(16 << 20, '\0'), 0644}})));
         }},
        {"a package body that never ends", [&] {
             UpdaterSettings s = settings(publish("endless", "1.1.1"));
             set_package_url("endless", https_->url("/_endless"));
             // Lowered to 4 MiB so that the check gives up soon. The body has no end, so the cap
             // must be applied while bytes arrive and not after the download.
             s.max_package_bytes = 4 << 20;
             return s;
         }},
        {"a bad public key setting", [&] {
             UpdaterSettings s = settings(publish("badkey", "1.1.1"));
             // Dropping four characters removes exactly three decoded bytes, so the setting
             // remains valid base64 and the error has to be found in the decoded text.
             s.pubkey = s.pubkey.substr(4);
             return s;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UpdaterSettings s = c.prepare();
        VoidResult r = check(s);
        // Stops at the first case that succeeds: its install would have changed the folder that
        // all later cases compare with before_.
        ASSERT_FALSE(r.ok());
        EXPECT_FALSE(r.error().text.empty());
        expect_unchanged();
    }
    // No plain-HTTP request was ever made.
    EXPECT_EQ(plain_->requests(), std::vector<std::string>{});
    // Where ../x would land: beside the folder that the package is unpacked into.
    EXPECT_FALSE(fs::exists(dir_ / "install/lib/x"));
    EXPECT_FALSE(fs::exists("/tmp/nalvo-evil"));
}

// The program folder cannot be written (a system-wide install run by a user):
// the check fails before the package is downloaded. The check runs in a child
// process as a user without write access (the folder's owner is the test's user).
TEST_F(UpdaterTest, AnUnwritableProgramFolderIsAFailure) {
    std::string endpoint = publish("ro", "1.1.1");
    UpdaterSettings s = settings(endpoint);
    ::chmod(dir_.path().c_str(), 0755);  // the other user must reach the CA file
    ::chmod((dir_ / "install/lib").c_str(), 0555);
    pid_t pid = ::fork();
    if (pid == 0) {
        // Root ignores permission bits, so a test run as root first becomes an unprivileged user.
        // The group goes first, because after setuid the process may no longer change it. For any
        // other user the mode 0555 is enough.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        // The child reports by exit status, as its memory is not shared with the parent: 0 for the
        // expected failure, 2 for a success, 3 if it could not change user, 4 if a restart was
        // asked for.
        VoidResult r = check_and_install_update(s, [] { ::_exit(4); });
        ::_exit(r.ok() ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status, so this comes before WEXITSTATUS is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ::chmod((dir_ / "install/lib").c_str(), 0755);
    expect_unchanged();
    // The log is kept by the server, so it also shows what the child asked for. The folder has to
    // be tested for write access before the download starts.
    EXPECT_FALSE(requested(*https_, package_path("ro")));
}

TEST(UpdaterSettings, TheProgramsOwnValues) {
    UpdaterSettings s = default_updater_settings();
    EXPECT_EQ(s.running_version, "1.1.0");
    EXPECT_EQ(s.install_mode, "passive");
    // The folder to replace is the one the running executable is in, here that of the test program
    // itself.
    EXPECT_EQ(s.program_folder, running_program_folder().value());
    EXPECT_TRUE(s.ca_file.empty());
}

// The vendor's endpoint and key, which the builds for users are made with.
TEST(UpdaterSettings, TheReleaseSettingsMakeAnUpdater) {
    std::string text = test::read_file(test::source_path("scripts/release-settings.cmake"));
    // Reads the text between the quotes of set(NAME "..."). A missing name fails the test but
    // returns an empty string, so the remaining values are still read.
    auto value = [&](const std::string& name) {
        std::smatch m;
        EXPECT_TRUE(std::regex_search(text, m, std::regex("set\\(" + name + "\\s+\"([^\"]*)\"")));
        return m.size() > 1 ? m[1].str() : std::string();
    };
    UpdaterSettings s = default_updater_settings();
    s.endpoint = value("NALVO_UPDATE_ENDPOINT");
    s.pubkey = value("NALVO_UPDATE_PUBKEY");
    s.ca_file = value("NALVO_UPDATE_CA_FILE");
    EXPECT_EQ(s.endpoint.rfind("https://", 0), 0u);
    // The expected ending has 18 characters. For a shorter endpoint the subtraction would wrap
    // round and substr would throw.
    EXPECT_EQ(s.endpoint.substr(s.endpoint.size() - 18), "/nalvo/latest.json");
    // 152 base64 characters are 38 groups of four, at most 114 bytes of decoded key file.
    EXPECT_EQ(s.pubkey.size(), 152u);
    EXPECT_TRUE(parse_public_key_setting(s.pubkey).ok());
    // Empty means the system's trust store, so builds for users do not carry a CA of their own.
    EXPECT_TRUE(s.ca_file.empty());
    EXPECT_TRUE(Updater::create(s).ok());
}

}  // namespace
}  // namespace nalvo::updates
