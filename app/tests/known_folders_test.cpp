/*
 * Checks how the user's folders are found, first by running the parser on plain strings and then
 * by calling the lookup functions against a temporary home folder. The parser takes the home path
 * as an argument, so its cases need neither disk nor environment. The other two tests set
 * variables and rewrite user-dirs.dirs between lookups, so an expectation depends on the steps
 * above it and their order matters.
 */
#include <gtest/gtest.h>

#include "platform/known_folders.h"
#include "test_support.h"

using namespace nalvo;
using namespace nalvo::platform;

TEST(ParseUserDirs, ReadsLinesAsGLibDoes) {
    struct Case {
        const char* text;
        const char* key;
        std::optional<std::string> want;
    };
    // A trailing slash is dropped, so "/data/docs/" gives "/data/docs". A relative value, an
    // unquoted one and a commented line give nothing. Of two lines for one key the last wins, and
    // the value runs to the last quote on its line, so inner quotes stay in it.
    const std::vector<Case> cases = {
        {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", "XDG_DESKTOP_DIR", "/home/ann/Desktop"},
        {"  XDG_DESKTOP_DIR =\t\"$HOME/Schreibtisch\"", "XDG_DESKTOP_DIR", "/home/ann/Schreibtisch"},
        {"XDG_DOCUMENTS_DIR=\"/data/docs/\"\n", "XDG_DOCUMENTS_DIR", "/data/docs"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "XDG_DOWNLOAD_DIR", "/home/ann"},
        {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", "XDG_DOWNLOAD_DIR", "/home/ann"},
        {"XDG_DESKTOP_DIR=\"relative/Desktop\"\n", "XDG_DESKTOP_DIR", std::nullopt},
        {"XDG_DESKTOP_DIR=$HOME/Desktop\n", "XDG_DESKTOP_DIR", std::nullopt},
        {"# XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", "XDG_DESKTOP_DIR", std::nullopt},
        {"XDG_DESKTOP_DIR=\"$HOME/A\"\nXDG_DESKTOP_DIR=\"$HOME/B\"\n", "XDG_DESKTOP_DIR", "/home/ann/B"},
        {"XDG_MUSIC_DIR=\"$HOME/Music\"\n", "XDG_DESKTOP_DIR", std::nullopt},
        {"XDG_DESKTOP_DIR=\"$HOME/My \"Desk\"\"\n", "XDG_DESKTOP_DIR", "/home/ann/My \"Desk\""},
        {"", "XDG_DESKTOP_DIR", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_user_dirs(c.text, c.key, "/home/ann"), c.want) << c.text;
}

TEST(KnownFolders, ComeFromTheEnvironmentAndUserDirsFile) {
    test::TempDir dir;
    test::EnvGuard env;
    const std::string home = dir / "home";
    test::make_dir(home);
    env.set("HOME", home);
    env.set("XDG_CONFIG_HOME", dir / "config");
    // Unset explicitly, because a value inherited from the shell that runs the tests would hide
    // the fallbacks checked below.
    env.set("XDG_DATA_HOME", std::nullopt);
    env.set("TMPDIR", std::nullopt);

    // No user-dirs file: the user folders cannot be had.
    EXPECT_EQ(known_folder(KnownFolder::Desktop), std::nullopt);
    EXPECT_EQ(known_folder(KnownFolder::Profile), home);
    EXPECT_EQ(known_folder(KnownFolder::LocalAppData), home + "/.local/share");
    EXPECT_EQ(temp_dir(), "/tmp");

    test::write_file(dir / "config/user-dirs.dirs",
                        "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
    // Neither this folder nor /srv/dl has been created by the test, so the answers come from the
    // file's text and do not depend on the folders existing.
    EXPECT_EQ(known_folder(KnownFolder::Desktop), home + "/Desktop");
    EXPECT_EQ(known_folder(KnownFolder::Documents), std::nullopt);
    EXPECT_EQ(known_folder(KnownFolder::Downloads), "/srv/dl");

    // Without XDG_CONFIG_HOME the file is read from ~/.config.
    env.set("XDG_CONFIG_HOME", std::nullopt);
    // The earlier file under config is still on disk, so an empty answer shows that it is no
    // longer consulted.
    EXPECT_EQ(known_folder(KnownFolder::Desktop), std::nullopt);
    test::write_file(home + "/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
    EXPECT_EQ(known_folder(KnownFolder::Documents), home + "/Docs");

    env.set("XDG_DATA_HOME", dir / "data");
    EXPECT_EQ(known_folder(KnownFolder::LocalAppData), dir / "data");
    env.set("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
    EXPECT_EQ(known_folder(KnownFolder::LocalAppData), home + "/.local/share");
    env.set("TMPDIR", dir / "tmp");
    EXPECT_EQ(temp_dir(), dir / "tmp");
}

TEST(KnownFolders, AUserFolderThatIsTheHomeFolderIsNotConfigured) {
    test::TempDir dir;
    test::EnvGuard env;
    const std::string home = dir / "home";
    // The folders exist, so an empty answer below cannot be put down to a missing folder.
    test::make_dir(home + "/Desktop");
    test::make_dir(home + "/Documents");
    test::make_dir(home + "/Downloads");
    // Gives the home folder a second path that comparing the text alone would not recognise.
    std::filesystem::create_symlink(home, dir / "home-link");
    env.set("HOME", home);
    env.set("XDG_CONFIG_HOME", dir / "config");
    const std::pair<const char*, KnownFolder> folders[] = {{"XDG_DESKTOP_DIR", KnownFolder::Desktop},
                                                           {"XDG_DOCUMENTS_DIR", KnownFolder::Documents},
                                                           {"XDG_DOWNLOAD_DIR", KnownFolder::Downloads}};
    const std::string own[] = {home + "/Desktop", home + "/Documents", home + "/Downloads"};
    // The home folder as xdg-user-dirs writes it, and in other spellings.
    for (const std::string& disabled : {std::string("$HOME/"), std::string("$HOME"), home + "/", home + "//.",
                                        dir / "home-link"}) {
        // One folder at a time is set to the home folder while the other two keep their own paths.
        // With off = 1, Documents must be empty while Desktop and Downloads come back as written,
        // so one such entry must not discard the rest of the file.
        for (std::size_t off = 0; off < 3; ++off) {
            std::string text;
            for (std::size_t i = 0; i < 3; ++i)
                text += std::string(folders[i].first) + "=\"" + (i == off ? disabled : own[i]) + "\"\n";
            test::write_file(dir / "config/user-dirs.dirs", text);
            for (std::size_t i = 0; i < 3; ++i) {
                const auto want = i == off ? std::nullopt : std::optional<std::string>(own[i]);
                EXPECT_EQ(known_folder(folders[i].second), want) << text;
            }
        }
    }
    // A path that leads back to the home folder is the home folder; its parent is not.
    test::write_file(dir / "config/user-dirs.dirs",
                     "XDG_DESKTOP_DIR=\"$HOME/Desktop/..\"\nXDG_DOCUMENTS_DIR=\"$HOME/..\"\n");
    EXPECT_EQ(known_folder(KnownFolder::Desktop), std::nullopt);
    // The path comes back as written, with its "..", not in a resolved form.
    EXPECT_EQ(known_folder(KnownFolder::Documents), home + "/..");
}
