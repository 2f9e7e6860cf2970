/*
 * Switches the autostart entry on and off inside temporary folders and judges the result by
 * reading the disk again. Most tests hand the folder to set_autostart_in and autostart_enabled_in;
 * the two that use the default functions steer them through environment variables instead. What
 * was written goes through parse_exec, which reads the entry with GLib, so a path counts as
 * correct when it survives the round trip. Only the last test compares the escaped text itself.
 */
#include <gtest/gtest.h>

#include <glib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/autostart.h"
#include "test_support.h"

using namespace nalvo;
using nalvo::test::TempDir;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, not an error, so a comparison of two reads
// also holds when both fail.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The Exec line of a desktop file split into arguments the way desktops do it:
// the string value unescaped by the key-file reader, then split by the shell
// quoting rules, then "%%" turned back into "%" in each argument.
std::vector<std::string> parse_exec(const std::string& file) {
    GKeyFile* kf = g_key_file_new();
    std::vector<std::string> out;
    GError* error = nullptr;
    // A failed load, a missing Exec key and a failed split each set error and leave the result
    // empty. The failure is reported below without ending the calling test.
    if (g_key_file_load_from_file(kf, file.c_str(), G_KEY_FILE_NONE, &error)) {
        gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", &error);
        gint argc = 0;
        gchar** argv = nullptr;
        // The shared error is still null here whenever exec is set, as GLib demands of an error
        // location passed to a new call.
        if (exec && g_shell_parse_argv(exec, &argc, &argv, &error)) {
            for (int i = 0; i < argc; ++i) {
                std::string arg = argv[i], plain;
                for (std::size_t k = 0; k < arg.size(); ++k) {
                    plain += arg[k];
                    // Skips the second sign of a pair, so "100%%/%%f" becomes "100%/%f"; a lone
                    // "%" is kept as it stands.
                    if (arg[k] == '%' && k + 1 < arg.size() && arg[k + 1] == '%') ++k;
                }
                out.push_back(plain);
            }
            g_strfreev(argv);
        }
        g_free(exec);
    }
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    g_key_file_free(kf);
    return out;
}

// The members are built in order, each from the one before. Neither "config" nor
// "config/autostart" exists at first, so a test that needs the folder makes it or lets enabling do
// so.
class AutostartTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string folder = dir / "config/autostart";
    std::string file = folder + "/korvanti-nalvo.desktop";
};

}  // namespace

TEST_F(AutostartTest, AbsentIsNotEnabledAndDisablingChangesNothing) {
    EXPECT_FALSE(autostart_enabled_in(folder));
    set_autostart_in(folder, false, "/opt/nalvo/korvanti-nalvo");
    EXPECT_FALSE(fs::exists(dir / "config")) << "disabling must not create the folder";
}

TEST_F(AutostartTest, EnableCreatesTheFolderAndTheFileThenDisableDeletesIt) {
    set_autostart_in(folder, true, "/opt/nalvo/korvanti-nalvo");
    ASSERT_TRUE(autostart_enabled_in(folder));
    EXPECT_EQ(parse_exec(file), (std::vector<std::string>{"/opt/nalvo/korvanti-nalvo", "--background"}));
    EXPECT_NE(read_text(file).find("Type=Application\n"), std::string::npos);
    // Disabling needs no executable: the entry is found by its file name alone.
    set_autostart_in(folder, false, "");
    EXPECT_FALSE(autostart_enabled_in(folder));
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(AutostartTest, EnablingTwiceLeavesOneFileWithTheSameText) {
    set_autostart_in(folder, true, "/opt/nalvo/korvanti-nalvo");
    std::string first = read_text(file);
    set_autostart_in(folder, true, "/opt/nalvo/korvanti-nalvo");
    EXPECT_EQ(read_text(file), first);
    std::vector<std::string> names;
    // Lists the whole folder, so a leftover under any other name would show up too.
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"korvanti-nalvo.desktop"}) << "no temporary file is left behind";
}

// Being enabled depends on the file's presence, not on the program it names; enabling then
// overwrites the foreign Exec line.
TEST_F(AutostartTest, AFileNamingAnotherProgramCountsAndIsReplaced) {
    test::write_file(file, "[Desktop Entry]\nType=Application\nExec=/usr/bin/other-program\n");
    EXPECT_TRUE(autostart_enabled_in(folder));
    set_autostart_in(folder, true, "/opt/nalvo/korvanti-nalvo");
    EXPECT_EQ(parse_exec(file), (std::vector<std::string>{"/opt/nalvo/korvanti-nalvo", "--background"}));
}

// With a folder in the entry's place, enabling must not replace it and disabling must not delete
// it; the file inside would reveal a recursive delete.
TEST_F(AutostartTest, AFolderOfThatNameDoesNotCountAndIsLeftAlone) {
    test::make_dir(file);
    test::write_file(file + "/keep", "mine");
    EXPECT_FALSE(autostart_enabled_in(folder));
    set_autostart_in(folder, true, "/opt/nalvo/korvanti-nalvo");
    set_autostart_in(folder, false, "");
    EXPECT_TRUE(fs::is_directory(file));
    EXPECT_EQ(read_text(file + "/keep"), "mine");
    EXPECT_FALSE(autostart_enabled_in(folder));
}

TEST_F(AutostartTest, ALinkCountsByWhatItPointsTo) {
    test::write_file(dir / "elsewhere.desktop", "[Desktop Entry]\n");
    test::make_dir(folder);
    fs::create_symlink(dir / "elsewhere.desktop", file);
    EXPECT_TRUE(autostart_enabled_in(folder));
    // Removes the link, not its target, so that a dangling link can take its place.
    fs::remove(file);
    fs::create_symlink(dir / "missing.desktop", file);
    EXPECT_FALSE(autostart_enabled_in(folder));
}

TEST_F(AutostartTest, AFolderThatCannotBeMadeFailsQuietly) {
    // A file where a parent folder should be: the folder cannot be created
    // (whoever runs the test, root included).
    test::write_file(dir / "config", "not a folder");
    set_autostart_in(folder, true, "/opt/nalvo/korvanti-nalvo");
    EXPECT_FALSE(autostart_enabled_in(folder));
    EXPECT_EQ(read_text(dir / "config"), "not a folder");
}

// Neither an empty path nor one without a leading slash may end up in an entry.
TEST_F(AutostartTest, ARelativeOrEmptyExecutableWritesNothing) {
    set_autostart_in(folder, true, "");
    set_autostart_in(folder, true, "bin/korvanti-nalvo");
    EXPECT_FALSE(autostart_enabled_in(folder));
}

// The path comes back whole as the program, or as env's first argument where
// a launcher would take the program's name literally or refuse it.
TEST_F(AutostartTest, PathsWithSpecialCharactersComeBackIntact) {
    // The flag says whether "env" is expected in front of the path. The last case holds a "%",
    // which alone would call for env, but its "=" rules env out.
    const std::pair<std::string, bool> cases[] = {
        {"/home/ann/My Apps/korvanti nalvo", false},
        {"/home/ann/a;b&c|d>e~#/nalvo", false},
        {"/home/ann/r\xC3\xA9sum\xC3\xA9/nalvo", false},
        {"/home/ann/it's/nalvo", true},
        {"/home/ann/\"quoted\"/nalvo", true},
        {"/home/ann/$HOME/`id`/nalvo", true},
        {"/home/ann/back\\slash\\\\two/nalvo", true},
        {"/home/ann/100%/%f %u/nalvo", true},
        {"/home/ann/tab\there/new\nline/nalvo", true},
        {"/home/ann/a=b/100%/nalvo", false},  // env would read it as a variable
    };
    for (const auto& [path, through_env] : cases) {
        // Nothing is disabled between the cases, so each one also depends on the former entry
        // being replaced.
        set_autostart_in(folder, true, path);
        std::vector<std::string> expected = {path, "--background"};
        if (through_env) expected.insert(expected.begin(), "env");
        EXPECT_EQ(parse_exec(file), expected) << path;
    }
}

TEST(AutostartFolder, FollowsTheEnvironmentOnEveryCall) {
    test::EnvGuard env;
    env.set("XDG_CONFIG_HOME", "/tmp/cfg-a");
    EXPECT_EQ(autostart_folder(), "/tmp/cfg-a/autostart");
    // A relative XDG_CONFIG_HOME is ignored just like an unset one, and the folder falls back to
    // .config below HOME.
    env.set("XDG_CONFIG_HOME", "relative/cfg");
    env.set("HOME", "/tmp/home-b");
    EXPECT_EQ(autostart_folder(), "/tmp/home-b/.config/autostart");
    env.set("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(autostart_folder(), "/tmp/home-b/.config/autostart");
}

TEST(Autostart, TheDefaultFunctionsUseTheRunningExecutable) {
    TempDir dir;
    test::EnvGuard env;
    // Points the default functions at the temporary folder, away from the autostart folder of
    // whoever runs the test.
    env.set("XDG_CONFIG_HOME", dir.path());
    EXPECT_FALSE(autostart_enabled());
    set_autostart(true);
    ASSERT_TRUE(autostart_enabled());
    auto args = parse_exec(dir / "autostart/korvanti-nalvo.desktop");
    // Two arguments hold only while the test binary's own path needs no env in front; a build
    // folder with a quote in its name would give three.
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0], fs::read_symlink("/proc/self/exe").string());
    set_autostart(false);
    EXPECT_FALSE(autostart_enabled());
}

// The escapes that the desktop-entry rules ask for, beyond what GLib's own
// splitter needs to read the path back: other desktops' readers may treat an
// unescaped '$' or '`' inside quotes as the start of an expansion.
TEST(AutostartExec, QuotesByTheDesktopEntryRules) {
    // Two layers add up here: quoting puts a backslash before the special character, then the
    // key-file string doubles each backslash. So "$" gets two backslashes in front, and one
    // backslash becomes four. A newline needs just the key-file escape, and "%" is doubled.
    const std::pair<std::string, std::string> cases[] = {
        {"/opt/nalvo/korvanti-nalvo", R"("/opt/nalvo/korvanti-nalvo")"},
        {"/a b/c", R"("/a b/c")"},
        {"/a$b", R"("/a\\$b")"},
        {"/a`b", R"("/a\\`b")"},
        {"/a\"b", R"("/a\\"b")"},
        {"/a\\b", R"("/a\\\\b")"},
        {"/a%b", R"("/a%%b")"},
        {"/a\nb", R"("/a\nb")"},
    };
    for (const auto& [path, quoted] : cases) EXPECT_EQ(quote_exec_argument(path), quoted) << path;
    // The option stays outside the quotes, as an argument of its own.
    EXPECT_NE(autostart_entry_text("/a b/c").find("\nExec=\"/a b/c\" --background\n"), std::string::npos);
}
