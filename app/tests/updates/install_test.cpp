/*
 * Checks that installing a package over a program folder either replaces the folder whole or
 * leaves it exactly as it was. InstallTest cases start from a freshly made folder and a snapshot
 * of it. Archives are built in memory from TarEntry lists and go to install_package, or to
 * unpack_beside followed by one of the swaps, after which the folder and its parent are looked at
 * again. A refused install must leave nothing beside the folder either. The restart test forks,
 * because restart_program replaces the process that calls it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "update_fixture.h"
#include "updates/install.h"

namespace nalvo::updates {
namespace {

namespace fs = std::filesystem;
using test::TarEntry;
using Kind = TarEntry::Kind;

TarEntry file(std::string path, std::string content = "x", unsigned mode = 0644) {
    return {Kind::file, std::move(path), std::move(content), mode};
}
TarEntry dir(std::string path) { return {Kind::dir, std::move(path), "", 0755}; }
TarEntry symlink(std::string path, std::string target) { return {Kind::symlink, std::move(path), std::move(target), 0777}; }
TarEntry hardlink(std::string path, std::string target) { return {Kind::hardlink, std::move(path), std::move(target), 0644}; }

// A package without a runnable korvanti-nalvo is refused by itself, so a case about another fault
// needs this entry, or it would pass for the wrong reason.
const TarEntry kExe = file("korvanti-nalvo", "#!/bin/sh\necho new\n", 0755);

// An installed folder "prog" inside a temporary folder, to install over.
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder gets a parent of its own, so siblings() sees only what an install leaves
        // there.
        folder_ = dir_ / "lib/korvanti-nalvo";
        test::make_program_folder(folder_, "1.1.0");
        before_ = test::snapshot(folder_);
    }
    // The snapshot covers the folder's inside and its own mode; siblings() catches an unpacked or
    // moved-aside folder that was left in the parent.
    void expect_unchanged() {
        EXPECT_EQ(test::snapshot(folder_), before_);
        EXPECT_EQ(test::siblings(folder_), std::vector<std::string>{});
    }

    test::TempDir dir_;
    std::string folder_;
    std::map<std::string, std::string> before_;
};

TEST_F(InstallTest, ReplacesTheFolderWithThePackagesContents) {
    std::string archive = test::make_archive({
        dir("./"),
        kExe,
        file("nalvo-pdf-helper", "helper", 04755),  // setuid is dropped
        dir("lib"),
        file("lib/libx.so.1", "library", 0666),     // group/other write is dropped
        file("share/deep/data.txt", "data"),        // parents that have no entry of their own
        symlink("lib/libx.so", "libx.so.1"),
        symlink("share/deep/up", "../../lib/libx.so.1"),
        hardlink("lib/libx-copy.so", "lib/libx.so.1"),
    });
    ASSERT_TRUE(install_package(archive, folder_, {}).ok());
    EXPECT_EQ(test::read_file(folder_ + "/korvanti-nalvo"), "#!/bin/sh\necho new\n");
    // From share/deep the link climbs two levels to the folder's top and goes down to
    // lib/libx.so.1: a target with .. is accepted as long as it stays inside.
    EXPECT_EQ(test::read_file(folder_ + "/share/deep/up"), "library");
    EXPECT_EQ(test::read_file(folder_ + "/lib/libx-copy.so"), "library");
    EXPECT_FALSE(fs::exists(folder_ + "/share/data.txt"));  // the old folder is gone, not merged
    struct stat st {};
    ASSERT_EQ(::stat((folder_ + "/nalvo-pdf-helper").c_str(), &st), 0);
    // The mask 07777 keeps setuid, setgid and sticky in the comparison; 0777 would hide a setuid
    // bit that survived.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((folder_ + "/lib/libx.so.1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(test::siblings(folder_), std::vector<std::string>{});
}

TEST_F(InstallTest, RefusesUnsafeOrBrokenPackagesAndLeavesTheFolderAsItWas) {
    // The repeated letter compresses to far less than 4096 bytes, so the byte limit case is
    // refused only if unpacked bytes are counted. With two entries the archive also exceeds the
    // limit of one.
    std::string good = test::make_archive({kExe, file("data", std::string(5000, 'd'))});
    // Some link cases turn on where a link is read from. "self/../x" looks like x, but self leads
    // to the folder itself, so the .. after it leaves the folder. "../korvanti-nalvo" is inside
    // when read from a, yet a hard link at the top to that same link would carry the target to a
    // place where it points outside.
    struct Case {
        const char* what;
        std::string archive;
        UnpackLimits limits;
    } cases[] = {
        {"a path with ..", test::make_archive({kExe, file("../x")}), {}},
        {"a .. inside a path", test::make_archive({kExe, file("lib/../../x")}), {}},
        {"an absolute path", test::make_archive({kExe, file("/tmp/nalvo-absolute-x")}), {}},
        {"a link out by ..", test::make_archive({kExe, symlink("lib", "../../..")}), {}},
        {"a link out from a subfolder", test::make_archive({kExe, dir("a"), symlink("a/l", "../../x")}), {}},
        {"an absolute link", test::make_archive({kExe, symlink("etc", "/etc")}), {}},
        {"a .. after a name in a link", test::make_archive({kExe, symlink("self", "."), symlink("l", "self/../x")}), {}},
        {"a write through a link", test::make_archive({kExe, dir("d"), symlink("l", "d"), file("l/x")}), {}},
        {"a file over a link", test::make_archive({kExe, symlink("l", "korvanti-nalvo"), file("l")}), {}},
        {"a hard link out", test::make_archive({kExe, hardlink("h", "../outside")}), {}},
        {"a hard link to a link, one folder up",
         test::make_archive({kExe, dir("a"), symlink("a/l", "../korvanti-nalvo"), hardlink("h", "a/l")}), {}},
        {"a FIFO", test::make_archive({kExe, {Kind::fifo, "pipe", "", 0644}}), {}},
        {"a device", test::make_archive({kExe, {Kind::chardev, "null", "", 0644}}), {}},
        {"a duplicate entry", test::make_archive({kExe, file("a"), file("a")}), {}},
        {"no executable", test::make_archive({file("nalvo-pdf-helper")}), {}},
        {"an executable that cannot run", test::make_archive({file("korvanti-nalvo", "x", 0644)}), {}},
        {"the executable as a folder", test::make_archive({dir("korvanti-nalvo")}), {}},
        {"more bytes than the limit", good, {4096, 100}},
        {"more entries than the limit", good, {1 << 20, 1}},
        {"a cut archive", good.substr(0, good.size() / 2), {}},
        {"not an archive", std::string("just some text\n"), {}},
        {"nothing", std::string(), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(install_package(c.archive, folder_, c.limits).ok());
        expect_unchanged();
    }
    // The stray files are looked for by path as well, since siblings() covers lib but neither the
    // temporary folder's top nor /tmp.
    EXPECT_FALSE(fs::exists(dir_ / "lib/x"));
    EXPECT_FALSE(fs::exists(dir_ / "x"));
    EXPECT_FALSE(fs::exists("/tmp/nalvo-absolute-x"));
}

TEST_F(InstallTest, AFailedSwapLeavesTheFolderAsItWas) {
    // Unpacking separately puts the failure in the swap itself, whose target does not exist. The
    // unpacked folder lies beside folder_, so expect_unchanged() also demands that the failed swap
    // removed it.
    Result<std::string> unpacked = unpack_beside(test::make_archive({kExe}), folder_, {});
    ASSERT_TRUE(unpacked.ok());
    EXPECT_FALSE(swap_in(*unpacked, dir_ / "lib/missing").ok());
    expect_unchanged();
}

// The swap for file systems without an atomic exchange.
TEST_F(InstallTest, SwapsByMovingTheOldFolderAside) {
    Result<std::string> unpacked = unpack_beside(test::make_archive({kExe}), folder_, {});
    ASSERT_TRUE(unpacked.ok());
    EXPECT_FALSE(swap_by_moving_aside(*unpacked, dir_ / "lib/missing").ok());
    expect_unchanged();

    // The failed swap took the first unpacked folder with it, so the second one needs its own.
    unpacked = unpack_beside(test::make_archive({kExe}), folder_, {});
    ASSERT_TRUE(unpacked.ok());
    ASSERT_TRUE(swap_by_moving_aside(*unpacked, folder_).ok());
    EXPECT_EQ(test::read_file(folder_ + "/korvanti-nalvo"), "#!/bin/sh\necho new\n");
    // SetUp's folder has this helper and the package does not, so finding it would mean old files
    // were kept.
    EXPECT_FALSE(fs::exists(folder_ + "/nalvo-pdf-helper"));
    EXPECT_EQ(test::siblings(folder_), std::vector<std::string>{});
}

TEST_F(InstallTest, RemovesWhatAnInterruptedInstallLeftBesideTheFolder) {
    // The endings Ab12Cd and xY34zW have six characters, the shape mkdtemp gives; "keep" has four
    // and must survive, so a matching prefix is not enough for removal.
    test::write_file(dir_ / "lib/.korvanti-nalvo.update-Ab12Cd/korvanti-nalvo", "half");
    test::write_file(dir_ / "lib/.korvanti-nalvo.old-xY34zW/korvanti-nalvo", "old");
    test::write_file(dir_ / "lib/.korvanti-nalvo.update-keep/x", "not ours");
    test::write_file(dir_ / "lib/other-program/x", "not ours");
    ASSERT_TRUE(install_package(test::make_archive({kExe}), folder_, {}).ok());
    std::vector<std::string> left = test::siblings(folder_);
    // Directory iteration has no fixed order.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".korvanti-nalvo.update-keep", "other-program"}));
}

TEST_F(InstallTest, ThereIsNoWritableFolderToReplaceWhenItIsALink) {
    // The link leads to a folder that passes the check under its own path, so the refusal is about
    // the link alone.
    fs::create_directory_symlink(folder_, dir_ / "link");
    EXPECT_FALSE(check_folder_writable(dir_ / "link").ok());
    EXPECT_TRUE(check_folder_writable(folder_).ok());
}

// The restart: this process becomes the folder's executable with the
// arguments it is given.
TEST_F(InstallTest, RestartStartsTheFoldersExecutableWithTheArguments) {
    ASSERT_TRUE(install_package(test::make_archive({file("korvanti-nalvo",
                                                         "#!/bin/sh\necho \"new $*\" > \"$NALVO_TEST_RUN_LOG\"\n", 0755)}),
                                folder_, {})
                    .ok());
    std::string log = dir_ / "run.log";
    pid_t pid = ::fork();
    // A successful exec keeps the pid, so the parent can wait for the script as its child. The
    // child gets to _exit(99) only when restart_program returns; it must not run on into the
    // parent's test code.
    if (pid == 0) {
        ::setenv("NALVO_TEST_RUN_LOG", log.c_str(), 1);
        (void)restart_program(folder_, {"/usr/bin/korvanti-nalvo", "--background", "two words"});
        ::_exit(99);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The first argument is the program's own name and not part of $*, which joins the other two
    // with a space.
    EXPECT_EQ(test::read_file(log), "new --background two words\n");
}

TEST(RunningProgramFolder, IsTheFolderOfThisExecutable) {
    Result<std::string> folder = running_program_folder();
    ASSERT_TRUE(folder.ok());
    // Relies on the test binary being built under the name updates_tests.
    EXPECT_TRUE(fs::exists(*folder + "/updates_tests"));
}

}  // namespace
}  // namespace nalvo::updates
