/*
 * Installs archives made in memory over a small fake program folder and checks the result on the
 * real file system. A package is unpacked beside the folder, checked by running its executable
 * with --version, and then swapped in. A refusal at any of these steps has to leave the folder and
 * its surroundings as they were, which expect_unchanged compares with a snapshot from SetUp. Tests
 * that need a process of their own, for a private mount or for the restart, fork and report back
 * through the exit status.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "update_fixture.h"
#include "updates/install.h"
#include "updates/restart.h"

// Passed on to the children the restart test spawns.
extern char** environ;

namespace nalvo::updates {
namespace {

namespace fs = std::filesystem;
using test::TarEntry;
using Kind = TarEntry::Kind;

TarEntry file(std::string path, std::string content = "x", unsigned mode = 0644) {
    return {Kind::file, std::move(path), std::move(content), mode};
}
TarEntry dir(std::string path) { return {Kind::dir, std::move(path), "", 0755}; }
// A link's target travels in the entry's content field; make_archive reads that field according to
// the kind.
TarEntry symlink(std::string path, std::string target) { return {Kind::symlink, std::move(path), std::move(target), 0777}; }
TarEntry hardlink(std::string path, std::string target) { return {Kind::hardlink, std::move(path), std::move(target), 0644}; }

const std::string kVersion = "1.2.0";

// A working program of kVersion, with these entries after its own.
std::vector<TarEntry> program(const std::vector<TarEntry>& more = {}) { return test::program_entries(kVersion, more); }

// The same with the entry at path replaced (or, without content, left out).
std::vector<TarEntry> program_with(const std::string& path, const std::optional<std::string>& content,
                                   unsigned mode = 0755) {
    // The replaced entry moves to the end of the list, behind the program's other entries.
    return test::program_with(kVersion, path, content, mode);
}

// The module's bytes with the ELF header's field at `at` (two bytes, little-endian) set.
std::string module_with(std::size_t at, unsigned value) {
    std::string bytes = test::module_bytes();
    // Low byte first: 0x7ff at offset 18 puts 0xff into byte 18 and 0x07 into byte 19.
    bytes[at] = static_cast<char>(value & 0xff);
    bytes[at + 1] = static_cast<char>(value >> 8);
    return bytes;
}
// Both fields follow the 16 identification bytes that open an ELF file: the type first, the
// machine two bytes later.
constexpr std::size_t kElfType = 16, kElfMachine = 18;
// Type 2 is an executable, whereas a shared object such as the fake module carries type 3.
constexpr unsigned kEtExec = 2, kEmOther = 0x7ff;

std::string script(const std::string& body) { return "#!/bin/sh\n" + body + "\n"; }

// An installed folder to install over, inside a temporary folder.
class InstallTest : public ::testing::Test {
protected:
    // Installs 1.1.0 by hand, so a test can tell it from the 1.2.0 of the packages. The folder
    // gets a parent of its own, lib, which holds nothing else.
    void SetUp() override {
        folder_ = dir_ / "lib/korvanti-nalvo";
        test::make_program_folder(folder_, "1.1.0");
        before_ = test::snapshot(folder_);
    }
    // Compares modes, link targets and contents, and also wants the parent folder empty but for
    // the program, so an unpack folder left behind fails the test too.
    void expect_unchanged() {
        EXPECT_EQ(test::snapshot(folder_), before_);
        EXPECT_EQ(test::siblings(folder_), std::vector<std::string>{});
    }
    // The archive's bytes are handed over directly; the expected version is fixed at kVersion, so
    // a package whose executable reports another one is refused.
    VoidResult install(const std::string& archive, const InstallLimits& limits = {}) {
        return install_package(archive, folder_, kVersion, limits);
    }

    test::TempDir dir_;
    std::string folder_;
    std::map<std::string, std::string> before_;
};

TEST_F(InstallTest, ReplacesTheFolderWithThePackagesContents) {
    // The entries cover what a package may hold: an entry for the top folder itself, files whose
    // parents are not listed, links that stay inside the folder, and a hard link that comes after
    // its target.
    std::string archive = test::make_archive(program({
        dir("./"),
        file("tool", "tool", 04755),                 // setuid is dropped
        dir("lib"),
        file("lib/libx.so.1", "library", 0666),     // group/other write is dropped
        file("share/deep/data.txt", "data"),        // parents that have no entry of their own
        symlink("lib/libx.so", "libx.so.1"),
        symlink("share/deep/up", "../../lib/libx.so.1"),
        hardlink("lib/libx-copy.so", "lib/libx.so.1"),
    }));
    VoidResult r = install(archive);
    // The text after << is evaluated only when the assertion fails, so error() is not asked of a
    // successful result.
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(test::read_file(folder_ + "/korvanti-nalvo"), test::program_script(kVersion));
    // Read through the link: from share/deep, two steps up is the program folder, so the target is
    // its lib/libx.so.1.
    EXPECT_EQ(test::read_file(folder_ + "/share/deep/up"), "library");
    EXPECT_EQ(test::read_file(folder_ + "/lib/libx-copy.so"), "library");
    EXPECT_FALSE(fs::exists(folder_ + "/share/data.txt"));  // the old folder is gone, not merged
    struct stat st {};
    ASSERT_EQ(::stat((folder_ + "/tool").c_str(), &st), 0);
    // The mask keeps the setuid, setgid and sticky bits, so the 04755 of the entry would show here
    // if it had survived.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((folder_ + "/lib/libx.so.1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The folder itself is a new one after the install, so its own mode is checked as well.
    ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(test::siblings(folder_), std::vector<std::string>{});
}

TEST_F(InstallTest, RefusesUnsafeOrBrokenPackagesAndLeavesTheFolderAsItWas) {
    // A valid package, refused below only for the limits it is given or after being cut. Its data
    // file alone has 5000 bytes, over the limit of 4096, and its four entries (three of the
    // program, one more) are over the limit of 2.
    std::string good = test::make_archive(program({file("data", std::string(5000, 'd'))}));
    std::string deep;
    // Makes 32 nested folders; the file put below them is the 33rd part of the path.
    for (int i = 0; i < 32; ++i) deep += "d/";
    struct Case {
        const char* what;
        std::string archive;
        InstallLimits limits;
    } cases[] = {
        {"a path with ..", test::make_archive(program({file("../x")})), {}},
        {"a .. inside a path", test::make_archive(program({file("lib/../../x")})), {}},
        {"an absolute path", test::make_archive(program({file("/tmp/nalvo-absolute-x")})), {}},
        {"a link out by ..", test::make_archive(program({symlink("lib", "../../..")})), {}},
        {"a link out from a subfolder", test::make_archive(program({dir("a"), symlink("a/l", "../../x")})), {}},
        {"an absolute link", test::make_archive(program({symlink("etc", "/etc")})), {}},
        {"a .. after a name in a link", test::make_archive(program({symlink("self", "."), symlink("l", "self/../x")})), {}},
        {"a write through a link", test::make_archive(program({dir("d"), symlink("l", "d"), file("l/x")})), {}},
        {"a file over a link", test::make_archive(program({symlink("l", "korvanti-nalvo"), file("l")})), {}},
        {"a hard link out", test::make_archive(program({hardlink("h", "../outside")})), {}},
        {"a hard link to a link, one folder up",
         test::make_archive(program({dir("a"), symlink("a/l", "../korvanti-nalvo"), hardlink("h", "a/l")})), {}},
        {"a FIFO", test::make_archive(program({{Kind::fifo, "pipe", "", 0644}})), {}},
        {"a device", test::make_archive(program({{Kind::chardev, "null", "", 0644}})), {}},
        {"a duplicate entry", test::make_archive(program({file("a"), file("a")})), {}},
        {"a path deeper than the limit", test::make_archive(program({file(deep + "x")})), {}},
        {"more bytes than the limit", good, {.max_bytes = 4096}},
        {"an archive that inflates 1000 times",
         test::make_archive(program({file("zeros", std::string(8 << 20, '\0'))})), {}},
        {"more entries than the limit", good, {.max_entries = 2}},
        {"a cut archive", good.substr(0, good.size() / 2), {}},
        {"not an archive", std::string("just some text\n"), {}},
        {"nothing", std::string(), {}},
        // Not a working program of the version.
        {"no executable", test::make_archive(program_with("korvanti-nalvo", std::nullopt)), {}},
        {"no program module", test::make_archive(program_with("libnalvo-desktop.so", std::nullopt)), {}},
        {"no PDF helper", test::make_archive(program_with("nalvo-pdf-helper", std::nullopt)), {}},
        {"an executable that cannot run", test::make_archive(program_with("korvanti-nalvo", "x", 0644)), {}},
        {"the executable as a folder", [] {
             // program_with can only put a file at the path, so the executable is left out first
             // and a folder of the same name added by hand.
             std::vector<TarEntry> entries = program_with("korvanti-nalvo", std::nullopt);
             entries.push_back(dir("korvanti-nalvo"));
             return test::make_archive(entries);
         }(), {}},
        {"a helper that cannot run", test::make_archive(program_with("nalvo-pdf-helper", script("exit 0"), 0644)), {}},
        {"an executable for another machine",
         test::make_archive(program_with("korvanti-nalvo", module_with(kElfMachine, kEmOther))), {}},
        {"an executable that is no program", test::make_archive(program_with("korvanti-nalvo", "MZ\x90\0", 0755)), {}},
        {"a module for another machine",
         test::make_archive(program_with("libnalvo-desktop.so", module_with(kElfMachine, kEmOther), 0644)), {}},
        {"a module that is an executable",
         test::make_archive(program_with("libnalvo-desktop.so", module_with(kElfType, kEtExec), 0644)), {}},
        {"a module that is a script", test::make_archive(program_with("libnalvo-desktop.so", script("exit 0"), 0644)), {}},
        {"an executable of another version",
         test::make_archive(program_with("korvanti-nalvo", test::program_script("1.1.0"))), {}},
        {"an executable that says more than the version",
         test::make_archive(program_with("korvanti-nalvo", script("echo Korvanti Nalvo " + kVersion))), {}},
        {"an executable that prints the version without a line break",
         test::make_archive(program_with("korvanti-nalvo", script("printf " + kVersion))), {}},
        {"an executable that fails after printing the version",
         test::make_archive(program_with("korvanti-nalvo", script("echo " + kVersion + "; exit 1"))), {}},
    };
    // All cases share one installed folder. That works because each must leave it unchanged, so
    // the next starts from the same state; after a failure, later cases may fail for the earlier
    // one's reason.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(install(c.archive, c.limits).ok());
        expect_unchanged();
    }
    // The places where the escaping entries would land: \"../x\" and \"lib/../../x\" both lead out
    // of the program folder into lib, and the absolute path leads to /tmp.
    EXPECT_FALSE(fs::exists(dir_ / "lib/x"));
    EXPECT_FALSE(fs::exists(dir_ / "x"));
    EXPECT_FALSE(fs::exists("/tmp/nalvo-absolute-x"));
}

// The budget: a package may inflate to max_ratio times its size plus the
// slack, and never past max_bytes.
TEST(UnpackBudget, GrowsWithThePackageUpToTheCap) {
    InstallLimits limits;
    // An empty package still gets the slack, so small packages are not held to the ratio alone.
    EXPECT_EQ(unpack_budget(0, limits), kUnpackSlack);
    // With the default ratio of 32, 1000 bytes may become 32,000, plus the slack.
    EXPECT_EQ(unpack_budget(1000, limits), 32'000 + kUnpackSlack);
    // 40 MiB times 32 is 1280 MiB, which is past the cap.
    EXPECT_EQ(unpack_budget(40 << 20, limits), limits.max_bytes);
    // The largest 64-bit size: a plain multiplication by 32 would wrap around, and adding the
    // slack would wrap again to a small budget. The result has to be the cap instead.
    EXPECT_EQ(unpack_budget(~0ull, limits), limits.max_bytes);
}

// The new executable runs as the updater's check runs it: nothing on its
// standard input, no descriptor of this process, no display, no session bus.
TEST_F(InstallTest, TheVersionCheckRunsTheExecutableApartFromThisSession) {
    int inherited = ::open("/dev/null", O_RDONLY);  // without close-on-exec
    ASSERT_GE(inherited, 0);
    // A fixed number the script can look for. dup2 leaves close-on-exec off on the copy, so 42
    // would reach the new program unless the check closes it.
    ASSERT_GE(::dup2(inherited, 42), 0);
    ::setenv("DISPLAY", ":99", 1);
    // Each condition has its own exit code, 3 to 6, and the version is printed only when all of
    // them hold. The read must fail at once, as it does at the end of an empty input; a read that
    // gets a line ends the script with 6.
    const std::string body =
        "[ -z \"$DISPLAY$WAYLAND_DISPLAY\" ] || exit 3\n"
        "case \"$DBUS_SESSION_BUS_ADDRESS\" in unix:path=/nonexistent/*) ;; *) exit 4 ;; esac\n"
        "[ -e /proc/$$/fd/42 ] && exit 5\n"
        "read line && exit 6\n"
        "echo " + kVersion;
    // DISPLAY and descriptor 42 are in place during this call only, so that there is something for
    // the check to keep from the executable.
    VoidResult r = install(test::make_archive(program_with("korvanti-nalvo", script(body))));
    ::unsetenv("DISPLAY");
    ::close(42);
    ::close(inherited);
    EXPECT_TRUE(r.ok()) << r.error().text;
}

// A time-out ends what the executable started too.
TEST_F(InstallTest, ATimedOutVersionCheckLeavesNothingRunning) {
    std::string pid_file = dir_ / "child.pid";
    // The script starts a sleep in the background, notes its process id and then waits, so it
    // outlasts the 500 ms with a child still running. Ending the shell alone would leave the sleep
    // behind.
    VoidResult r = install(
        test::make_archive(program_with("korvanti-nalvo", script("sleep 30 & echo $! > " + pid_file + "; wait"))),
        {.version_timeout = std::chrono::milliseconds(500)});
    EXPECT_FALSE(r.ok());
    // atoi gives 0 for an empty or missing file, which the next line turns into a failure instead
    // of a look at a wrong process.
    pid_t child = std::atoi(test::read_file(pid_file).c_str());
    ASSERT_GT(child, 0);
    // Gone, or ended and not yet reaped by whoever adopted it.
    auto runs = [&] {
        // The line reads like \"123 (sleep) S 1 ...\". The name in parentheses may itself contain
        // a parenthesis, so the state is looked for after the last one.
        std::string stat = test::read_file("/proc/" + std::to_string(child) + "/stat");
        std::size_t close = stat.rfind(')');
        // An empty read means the process is gone. \") Z\" is a zombie, which has ended and only
        // waits to be reaped.
        return close != std::string::npos && stat.compare(close, 3, ") Z") != 0;
    };
    // Polls for up to 200 times 10 ms, about two seconds, since a killed process does not vanish
    // at the instant of the signal.
    for (int i = 0; i < 200 && runs(); ++i) ::usleep(10'000);
    EXPECT_FALSE(runs()) << "the executable's child still runs";
    expect_unchanged();
}

// The file system has less room than the package needs: nothing is written.
// The room is a small tmpfs of a mount namespace of the test's own.
TEST_F(InstallTest, APackageThatDoesNotFitIsRefusedBeforeAnythingIsWritten) {
    // Random bytes hardly compress, so the package needs about 3 MiB unpacked, more than the 2 MiB
    // file system, without inflating by a suspicious ratio.
    std::string random(3 << 20, '\0');
    std::ifstream("/dev/urandom", std::ios::binary).read(random.data(), static_cast<std::streamsize>(random.size()));
    std::string archive = test::make_archive(program({file("big", random)}));
    std::string mount_point = dir_ / "small";
    fs::create_directories(mount_point);
    // The namespaces are entered in a child, so the test process keeps its own view of the mounts
    // and the small file system goes away with the child.
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() != 0) {
            // Read before unshare: in the new user namespace the id is unmapped until uid_map is
            // written.
            uid_t uid = ::geteuid();
            // 77 tells the parent to skip the test. _exit is used all through the child so that it
            // does not run the cleanup that belongs to the parent, such as removing the temporary
            // folder.
            if (::unshare(CLONE_NEWUSER) != 0) ::_exit(77);
            std::ofstream("/proc/self/setgroups") << "deny";
            // Maps user 0 inside to the caller outside; for user 1000 the line is \"0 1000 1\".
            // The temporary stream closes at the end of the statement, so the map is written
            // before the mount is tried.
            std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        }
        // Mounts are made private first, all the way down, so that the tmpfs does not spread back
        // to the namespace the child came from.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", mount_point.c_str(), "tmpfs", 0, "size=2m") != 0) {
            ::_exit(77);
        }
        std::string folder = mount_point + "/korvanti-nalvo";
        test::make_program_folder(folder, "1.1.0");
        auto before = test::snapshot(folder);
        VoidResult r = install_package(archive, folder, kVersion, {});
        // The reason counts, not just the refusal: running out of space halfway through writing
        // would fail as well, but with another text.
        const bool refused_for_room = !r.ok() && r.error().text.find("no room") != std::string::npos;
        ::_exit(refused_for_room && test::snapshot(folder) == before && test::siblings(folder).empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Not being allowed to create namespaces says nothing about the installer, so it counts as a
    // skip.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for a small file system";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(InstallTest, AFailedSwapLeavesTheFolderAsItWas) {
    Result<std::string> unpacked = unpack_beside(test::make_archive(program()), folder_, {});
    ASSERT_TRUE(unpacked.ok());
    // The target does not exist, so there is nothing to exchange with. The check after it also
    // demands that the unpacked folder is gone, since it would show up as a sibling.
    EXPECT_FALSE(swap_in(*unpacked, dir_ / "lib/missing").ok());
    expect_unchanged();
}

// The swap for file systems without an atomic exchange.
TEST_F(InstallTest, SwapsByMovingTheOldFolderAside) {
    Result<std::string> unpacked = unpack_beside(test::make_archive(program()), folder_, {});
    ASSERT_TRUE(unpacked.ok());
    EXPECT_FALSE(swap_by_moving_aside(*unpacked, dir_ / "lib/missing").ok());
    expect_unchanged();

    // The failed swap removed the first unpacked folder, so the package is unpacked again.
    unpacked = unpack_beside(test::make_archive(program()), folder_, {});
    ASSERT_TRUE(unpacked.ok());
    ASSERT_TRUE(swap_by_moving_aside(*unpacked, folder_).ok());
    EXPECT_EQ(test::read_file(folder_ + "/korvanti-nalvo"), test::program_script(kVersion));
    // share came with the old folder and is not in this package; its absence shows that the folder
    // was replaced and not merged.
    EXPECT_FALSE(fs::exists(folder_ + "/share"));
    EXPECT_EQ(test::siblings(folder_), std::vector<std::string>{});
}

TEST_F(InstallTest, RemovesWhatAnInterruptedInstallLeftBesideTheFolder) {
    // Leaves both kinds of leftovers, unpacked or old folders and a plain package file, each with
    // six characters at the end of its name. The entry ending in \"keep\" looks similar but has
    // only four, and must stay like the unrelated program.
    auto leave = [&] {
        test::write_file(dir_ / "lib/.korvanti-nalvo.update-Ab12Cd/korvanti-nalvo", "half");
        test::write_file(dir_ / "lib/.korvanti-nalvo.update-Zz99Yy", "a downloaded package");
        test::write_file(dir_ / "lib/.korvanti-nalvo.old-xY34zW/korvanti-nalvo", "old");
        test::write_file(dir_ / "lib/.korvanti-nalvo.update-keep/x", "not ours");
        test::write_file(dir_ / "lib/other-program/x", "not ours");
    };
    // Sorted, because a directory is listed in no particular order.
    auto left = [&] {
        std::vector<std::string> names = test::siblings(folder_);
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> others = {".korvanti-nalvo.update-keep", "other-program"};
    leave();
    remove_install_leftovers(folder_);
    EXPECT_EQ(left(), others);
    // The same leftovers again, this time to be removed by an ordinary install.
    leave();
    ASSERT_TRUE(install(test::make_archive(program())).ok());
    EXPECT_EQ(left(), others);
}

TEST_F(InstallTest, ThereIsNoWritableFolderToReplaceWhenItIsALink) {
    fs::create_directory_symlink(folder_, dir_ / "link");
    // The link leads to a folder that is writable, as the next line shows, so it is the link
    // itself that is refused.
    EXPECT_FALSE(check_folder_writable(dir_ / "link").ok());
    EXPECT_TRUE(check_folder_writable(folder_).ok());
}

TEST_F(InstallTest, ThePackageFileHasNoNameAndMapsWhatWasWritten) {
    Result<PackageFile> f = PackageFile::create_beside(folder_);
    ASSERT_TRUE(f.ok()) << f.error().text;
    // The file is open at this point and still does not appear in the folder, so a crash leaves
    // nothing to remove.
    EXPECT_EQ(test::siblings(folder_), std::vector<std::string>{});
    EXPECT_FALSE(f->map().ok());  // empty
    // Written straight through the descriptor; the later map has to take the file's size at that
    // time, not the zero it was created with.
    ASSERT_EQ(::write(f->fd(), "package", 7), 7);
    Result<std::string_view> mapped = f->map();
    ASSERT_TRUE(mapped.ok());
    EXPECT_EQ(*mapped, "package");
}

// The restart: this process becomes the folder's executable with the
// arguments it is given, without the children and the descriptors it had,
// and with the mark of an update's restart. The new executable reports what
// it finds; it forks nothing while it looks (dash's builtins only).
TEST_F(InstallTest, RestartStartsTheFoldersExecutableCleanWithTheArguments) {
    // The arguments are saved first because set replaces them. For each process the text up to the
    // last \") \" is cut off, which leaves the state as $1 and the parent's id as $2; where the
    // parent is this shell, the process id at the start of the line is noted. Processes that
    // vanish during the loop are skipped.
    const std::string report =
        "args=\"$*\" kids=\n"
        "for f in /proc/[0-9]*/stat; do\n"
        "  read line < \"$f\" || continue\n"
        "  set -- ${line##*) }\n"
        "  [ \"$2\" = \"$$\" ] && kids=\"$kids ${line%% *}\"\n"
        "done\n"
        "[ -e /proc/$$/fd/42 ] && fd=open || fd=closed\n"
        "printf '%s|%s|%s|%s\\n' \"$args\" \"$kids\" \"$fd\" \"$NALVO_STARTED_BY_UPDATE\" > \"$NALVO_TEST_RUN_LOG\"";
    // The installer's check calls the executable with --version and needs the plain answer; with
    // other arguments it writes the report.
    ASSERT_TRUE(install(test::make_archive(program_with("korvanti-nalvo", script(
        "if [ \"$1\" = --version ]; then echo " + kVersion + "; exit 0; fi\n" + report))))
                    .ok());
    std::string log = dir_ / "run.log";
    // A successful restart replaces the calling process, so it is tried in a child.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("NALVO_TEST_RUN_LOG", log.c_str(), 1);
        // A child that runs, one that has ended, and a descriptor without close-on-exec.
        for (const char* cmd : {"exec sleep 30", "true"}) {
            // Neither child is waited for here: the one that ends at once stays a zombie of this
            // process, and the restart has to deal with it as well as with the running one.
            pid_t child;
            const char* argv[] = {"/bin/sh", "-c", cmd, nullptr};
            ::posix_spawn(&child, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ);
        }
        ::dup2(::open("/dev/null", O_RDONLY), 42);
        ::usleep(100'000);
        (void)restart_program(folder_, {"/usr/bin/korvanti-nalvo", "--background", "two words"});
        ::_exit(99);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A restart that returns ends in exit code 99, so 0 means the new executable took over and ran
    // to its end.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The first argument in the list takes the program name's place and is not reported. The empty
    // field is the list of children, and 1 is the mark of an update's restart.
    EXPECT_EQ(test::read_file(log), "--background two words||closed|1\n");
}

TEST(RunningProgramFolder, IsTheFolderOfThisExecutable) {
    Result<std::string> folder = running_program_folder();
    ASSERT_TRUE(folder.ok());
    // updates_tests is the name of this test's executable, so renaming it in the build breaks this
    // line.
    EXPECT_TRUE(fs::exists(*folder + "/updates_tests"));
}

}  // namespace
}  // namespace nalvo::updates
