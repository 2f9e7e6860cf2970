#include <gtest/gtest.h>

#include <gio/gdesktopappinfo.h>

#include <filesystem>

#include "../test_support.h"
#include "desktop/autostart.h"

using namespace nalvo;
namespace fs = std::filesystem;

// GIO's reader of desktop files (the one GNOME and others start autostart
// entries with) takes the written file as an application only when the
// program its Exec line names, split by the desktop rules, exists: so a path
// with blanks, quotes and a dollar sign must come back whole.
TEST(AutostartEntry, IsALaunchableApplicationForDesktops) {
    test::TempDir dir;
    std::string folder = dir / "autostart";
    std::string file = folder + "/" + kAutostartFileName;
    std::string exe = dir / "My \"Apps\" $HOME/korvanti nalvo";
    fs::create_directories(fs::path(exe).parent_path());
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), exe);

    set_autostart_in(folder, true, exe);
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "Korvanti Nalvo");
    g_object_unref(info);

    // The check is real: a program that is not there gives no application.
    set_autostart_in(folder, true, dir / "My \"Apps\" $HOME/missing");
    info = g_desktop_app_info_new_from_filename(file.c_str());
    EXPECT_EQ(info, nullptr);
    if (info) g_object_unref(info);
}
