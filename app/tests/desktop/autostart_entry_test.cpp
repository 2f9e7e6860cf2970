#include <gtest/gtest.h>

#include <gio/gdesktopappinfo.h>

#include <filesystem>

#include "../test_support.h"
#include "desktop/autostart.h"
#include "desktop_support.h"

using namespace nalvo;
namespace fs = std::filesystem;

namespace {

// Install folders of the program that the autostart entry must start it from.
// The last three cannot reach the program through systemd's autostart
// generator, whatever the entry says: the generator writes '$' and '`' as
// "\$" and "\`" into the unit, which systemd reads back with the backslash
// kept, and it takes one level of backslashes more away than the desktop
// entry rules put in.
struct Folder {
    const char* name;
    bool through_systemd;
};
constexpr Folder kFolders[] = {
    {"My Apps", true},
    {"it's \"quoted\"", true},
    {"100% sure %f %u", true},
    {"r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", true},
    {"tab\there", true},
    {"a=b", true},
    {"back\\slash", false},
    {"$HOME", false},
    {"`id`", false},
};

// A stand-in for the program: a script that writes the arguments it was
// started with, its own path first, each followed by a NUL, to log (a plain
// path of the test's own folder).
void write_recorder(const std::string& exe, const std::string& log) {
    test::write_file(exe, "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '" + log + ".part' && mv '" + log + ".part' '" +
                              log + "'\n");
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// The arguments the recorder wrote, once it has run (within 10 s).
std::vector<std::string> recorded(const std::string& log) {
    test::pump_until([&] { return fs::exists(log); });
    std::vector<std::string> args;
    const std::string text = test::read_text(log);
    for (std::size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
        args.push_back(text.substr(start, end - start));
    return args;
}

class AutostartEntryTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string config = dir / "config";
    std::string folder = config + "/autostart";
    std::string file = folder + "/" + kAutostartFileName;
    std::string log = dir / "started";

    std::string install(const std::string& folder_name) {
        std::string exe = dir / (folder_name + "/korvanti-nalvo");
        write_recorder(exe, log);
        return exe;
    }
};

// systemd's reading of a command line in a unit (systemd.syntax(7)): words
// apart at blanks, double or single quotes around a word, the C escapes, an
// unknown escape kept as it stands; then "%%" is one '%'. The generator marks
// its commands with ':' (no variables are expanded) and nothing else.
std::vector<std::string> unit_command(std::string line) {
    if (!line.empty() && line[0] == ':') line.erase(0, 1);
    std::vector<std::string> words;
    std::size_t i = 0;
    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string word;
        char quote = 0;
        for (; i < line.size() && (quote || (line[i] != ' ' && line[i] != '\t')); ++i) {
            const char c = line[i];
            if (!quote && (c == '"' || c == '\'')) {
                quote = c;
            } else if (c == quote) {
                quote = 0;
            } else if (c == '\\' && i + 1 < line.size()) {
                const char e = line[++i];
                const std::string_view simple = "abfnrtv\\\"'s";
                const std::string_view value = "\a\b\f\n\r\t\v\\\"' ";
                if (auto at = simple.find(e); at != std::string_view::npos) {
                    word += value[at];
                } else if (e >= '0' && e <= '7' && i + 2 < line.size()) {
                    word += static_cast<char>(std::stoi(line.substr(i, 3), nullptr, 8));
                    i += 2;
                } else if (e == 'x' && i + 2 < line.size()) {
                    word += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else {
                    word += '\\';
                    word += e;
                }
            } else if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') {
                word += '%';
                ++i;
            } else {
                word += c;
            }
        }
        words.push_back(word);
    }
    return words;
}

}  // namespace

// GIO's reader of desktop files (the one GNOME and others start autostart
// entries with) takes the written file as an application only when the
// program that its Exec line names exists, and launches exactly what the line
// says, with its field codes expanded.
TEST_F(AutostartEntryTest, GLibLaunchesTheProgramWithBackgroundFromEveryFolder) {
    for (const auto& [name, through_systemd] : kFolders) {
        SCOPED_TRACE(name);
        fs::remove(log);
        const std::string exe = install(name);
        set_autostart_in(folder, true, exe);
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
        ASSERT_NE(info, nullptr) << test::read_text(file);
        EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "Korvanti Nalvo");
        GError* error = nullptr;
        EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
        g_clear_error(&error);
        g_object_unref(info);
        EXPECT_EQ(recorded(log), (std::vector<std::string>{exe, "--background"})) << test::read_text(file);
    }

    // The check is real: a program that is not there gives no application.
    set_autostart_in(folder, true, dir / "My Apps/missing");
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
    EXPECT_EQ(info, nullptr);
    if (info) g_object_unref(info);
}

// systemd's generator turns the entry into a user service at login (where
// the user manager starts the desktop's autostart entries): the service runs
// the program with --background from every folder the generator can carry.
TEST_F(AutostartEntryTest, SystemdsGeneratorMakesAServiceThatStartsTheProgram) {
    const std::string generator = "/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator";
    if (!fs::exists(generator)) GTEST_SKIP() << generator << " is not installed";
    for (const auto& [name, through_systemd] : kFolders) {
        if (!through_systemd) continue;
        SCOPED_TRACE(name);
        fs::remove(log);
        const std::string exe = install(name);
        set_autostart_in(folder, true, exe);
        const std::string units = dir / "units";
        fs::remove_all(units);
        fs::create_directories(units);
        auto ran = test::run({"env", "XDG_CONFIG_HOME=" + config, "XDG_CONFIG_DIRS=" + (dir / "none"), generator,
                              units, units, units});
        ASSERT_TRUE(ran.ok) << ran.err;
        const std::string unit_file = units + "/app-korvanti\\x2dnalvo@autostart.service";
        const std::string unit = test::read_text(unit_file);
        const auto at = unit.find("\nExecStart=");
        ASSERT_NE(at, std::string::npos) << ran.err << unit;
        // systemd itself judges the unit as it would load it at login (it
        // refuses, for one, a program name with a quote in it).
        ran = test::run({"systemd-analyze", "verify", "--man=no", "--generators=no", unit_file});
        EXPECT_TRUE(ran.ok) << ran.out << ran.err << unit;
        const auto start = at + std::string_view("\nExecStart=").size();
        const auto command = unit_command(unit.substr(start, unit.find('\n', start) - start));
        ASSERT_FALSE(command.empty()) << unit;
        ran = test::run(command);
        EXPECT_TRUE(ran.ok) << ran.err << unit;
        EXPECT_EQ(recorded(log), (std::vector<std::string>{exe, "--background"})) << unit;
    }
}
