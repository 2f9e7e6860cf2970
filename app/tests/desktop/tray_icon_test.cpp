/*
 * Checks the tray icon from outside, as a desktop would see it. make_tray builds a
 * platform::TrayIcon with the program's menu and handlers that record into icon_events and
 * menu_events. Most tests start a fake watcher first and wait for the icon's registration in its
 * log, then run the same script as a separate process to read properties, read the menu or send
 * clicks over the bus. The last test starts no watcher and uses a real XEmbed tray with xdotool
 * instead.
 */
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "../test_support.h"
#include "desktop/tray_menu.h"
#include "desktop_support.h"
#include "platform/gui/tray_icon.h"

using namespace nalvo;
using namespace nalvo::test;
using nlohmann::json;
using E = TrayIconEvent;

namespace {

// The arrays are indexed by the enumerators' values, so their order has to follow the enums. A
// left button coming up reads "click/left/up".
std::string describe(const E& e) {
    const char* kinds[] = {"click", "double", "enter", "move", "leave"};
    const char* buttons[] = {"left", "right", "middle"};
    return std::string(kinds[static_cast<int>(e.kind)]) + "/" + buttons[static_cast<int>(e.button)] + "/" +
           (e.state == E::State::up ? "up" : "down");
}

// A tray icon with the program's menu whose events are recorded, an icon of
// two sizes (one colour: R 0x11, G 0x22, B 0x33, alpha 0x80), and the fake
// watcher's log in a temporary folder.
class TrayFixture : public ::testing::Test {
protected:
    TempDir dir;
    std::string log = dir / "watcher.log";
    std::vector<std::string> icon_events;
    std::vector<std::string> menu_events;
    std::unique_ptr<platform::TrayIcon> tray;

    // The icon goes first, while the vectors its handlers write to still exist; the short pump
    // then lets work left on the main loop finish.
    ~TrayFixture() override {
        tray.reset();
        pump_for(std::chrono::milliseconds(50));
    }

    // The log is kept across restarts, so waiting for any "ready" line would pass at once the
    // second time. ready_seen_ holds how many were already accounted for: the first start waits
    // for more than 0, the second for more than 1.
    std::unique_ptr<Helper> start_watcher() {
        auto w = std::make_unique<Helper>(std::vector<std::string>{kPython, kScripts + "/fake_watcher.py", "serve",
                                                                   "--log", log});
        EXPECT_TRUE(pump_until([&] { return count_lines(read_text(log), "ready") > ready_seen_; }))
            << read_text(log);
        ++ready_seen_;
        return w;
    }

    void make_tray(bool autostart_checked = false) {
        TrayIconConfig config;
        config.id = kTrayId;
        config.tooltip = tray_tooltip();
        config.menu = tray_menu_entries(autostart_checked);
        config.on_icon_event = [this](const E& e) { icon_events.push_back(describe(e)); };
        config.on_menu_event = [this](const std::string& id) { menu_events.push_back(id); };
        platform::TrayIconImages images;
        // The images go in as 16 then 32 pixels, the order in which the properties test expects
        // them back.
        for (int size : {16, 32}) {
            GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
            // The fill colour is written as RGBA, with alpha in the lowest byte.
            gdk_pixbuf_fill(pb, 0x11223380);
            images.pixbufs.push_back(pb);
        }
        auto made = platform::TrayIcon::create(std::move(config), images);
        // These are the fixture's own references, dropped as soon as create returns, so the icon
        // must have taken what it needs by then.
        for (GdkPixbuf* pb : images.pixbufs) g_object_unref(pb);
        ASSERT_TRUE(made.ok()) << made.error().text;
        tray = std::move(made.value());
    }

    // Counts the registrations of this icon alone, by its bus name and object path, over the whole
    // log. Without an icon the answer is 0, so a wait on it fails instead of using a null pointer.
    int registrations() {
        return tray ? count_lines(read_text(log), "registered " + tray->bus_name() + "/StatusNotifierItem") : 0;
    }

    // Runs the script with one command and parses the JSON it prints. A failed run gives a null
    // value, whose size is 0, so the size checks in the tests stop there.
    json probe(const std::string& what) {
        auto r = run({kPython, kScripts + "/fake_watcher.py", what});
        EXPECT_TRUE(r.ok) << r.err;
        return r.ok ? json::parse(r.out) : json();
    }

    int ready_seen_ = 0;
};

// Menu properties at their default value may be left out of a layout, and the default for
// "enabled" is true.
bool enabled(const json& entry) { return !entry.contains("enabled") || entry["enabled"].get<bool>(); }

}  // namespace

TEST_F(TrayFixture, RegistersWithTheWatcherAndAgainWhenItRestarts) {
    auto watcher = start_watcher();
    make_tray();
    ASSERT_TRUE(pump_until([&] { return registrations() == 1; })) << read_text(log);
    EXPECT_EQ(tray->bus_name().rfind("org.kde.StatusNotifierItem-", 0), 0u) << tray->bus_name();
    EXPECT_FALSE(tray->xembed_visible());

    // The icon was registered with this watcher, so it has to notice the loss by itself and show
    // the XEmbed icon.
    watcher->stop();
    EXPECT_TRUE(pump_until([&] { return tray->xembed_visible(); })) << "no watcher: the XEmbed icon stands in";
    watcher = start_watcher();
    // The count is 2 because the log still has the first registration; the icon comes back under
    // the same bus name.
    EXPECT_TRUE(pump_until([&] { return registrations() == 2; })) << read_text(log);
    EXPECT_TRUE(pump_until([&] { return !tray->xembed_visible(); }));

    // Taken off the bus when destroyed: the watcher sees the item leave.
    std::string key = tray->bus_name() + "/StatusNotifierItem";
    // The key was built beforehand because the bus name can't be asked for once the icon is gone.
    tray.reset();
    EXPECT_TRUE(pump_until([&] { return count_lines(read_text(log), "unregistered " + key) == 1; }))
        << read_text(log);
}

TEST_F(TrayFixture, PropertiesReadBackAsHostsSeeThem) {
    auto watcher = start_watcher();
    make_tray();
    ASSERT_TRUE(pump_until([&] { return registrations() == 1; }));
    json p = probe("props");
    // The expected values are written out here, not taken from the functions make_tray uses, so a
    // change to either shows up.
    EXPECT_EQ(p["Id"], "tray");
    EXPECT_EQ(p["Title"], "Korvanti Nalvo");
    EXPECT_EQ(p["Status"], "Active");
    EXPECT_EQ(p["Category"], "ApplicationStatus");
    EXPECT_EQ(p["IconName"], "korvanti-nalvo");
    EXPECT_EQ(p["ItemIsMenu"], false);
    EXPECT_EQ(p["Menu"], "/MenuBar");
    // A tooltip has four parts: icon name, icon images, title and text. Index 2 is the title.
    ASSERT_EQ(p["ToolTip"].size(), 4u);
    EXPECT_EQ(p["ToolTip"][2], "Korvanti Nalvo \xE2\x80\x94 Alt+Space");
    ASSERT_EQ(p["IconPixmap"].size(), 2u);
    for (const auto& [i, size] : {std::pair{0, 16}, std::pair{1, 32}}) {
        const json& pm = p["IconPixmap"][i];
        EXPECT_EQ(pm[0], size);
        EXPECT_EQ(pm[1], size);
        // Four bytes a pixel: 16 * 16 * 4 = 1024 for the small image, 4096 for the large one.
        ASSERT_EQ(pm[2].size(), static_cast<std::size_t>(size * size * 4));
        // ARGB32 in network byte order: alpha first.
        EXPECT_EQ((std::vector<int>{pm[2][0], pm[2][1], pm[2][2], pm[2][3]}), (std::vector<int>{0x80, 0x11, 0x22, 0x33}));
    }
}

TEST_F(TrayFixture, ActivateIsALeftClickAndTheOtherMethodsAreIgnored) {
    auto watcher = start_watcher();
    make_tray();
    ASSERT_TRUE(pump_until([&] { return registrations() == 1; }));
    // The calls must succeed, since a host may make them, but none may reach the icon handler.
    for (const char* method : {"ContextMenu", "SecondaryActivate", "Scroll"})
        EXPECT_TRUE(run({kPython, kScripts + "/fake_watcher.py", "call", method}).ok) << method;
    EXPECT_TRUE(icon_events.empty());
    EXPECT_TRUE(run({kPython, kScripts + "/fake_watcher.py", "call", "Activate"}).ok);
    // Compared without pumping again: the click has to be handled by the time the call has
    // returned. Activate gives a single event, unlike the docked icon, which reports down and up.
    EXPECT_EQ(icon_events, std::vector<std::string>{"click/left/up"});
    EXPECT_TRUE(menu_events.empty());
}

TEST_F(TrayFixture, TheExportedMenuReadsAsTheTableAndFollowsChanges) {
    auto watcher = start_watcher();
    make_tray(true);
    ASSERT_TRUE(pump_until([&] { return registrations() == 1; }));
    struct Row {
        const char* label;  // nullptr: a separator
        bool enabled;
        int toggle;  // -1: no check item
    };
    // Compared with the layout by position, so a moved entry fails as well as a changed one. The
    // check item shows 1 because make_tray(true) asked for it.
    const Row rows[] = {
        {"Search\xE2\x80\xA6  (Alt+Space)", true, -1}, {nullptr, true, -1}, {"Starting\xE2\x80\xA6", false, -1},
        {"Rebuild Index", true, -1},                    {nullptr, true, -1}, {"Start with Windows", true, 1},
        {nullptr, true, -1},                            {"Korvanti Nalvo 1.1.0", false, -1},
        {"Quit Korvanti Nalvo", true, -1},
    };
    json layout = probe("layout");
    ASSERT_EQ(layout.size(), std::size(rows)) << layout.dump();
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(layout[i].dump());
        if (!rows[i].label) {
            EXPECT_EQ(layout[i].value("type", ""), "separator");
            continue;
        }
        EXPECT_FALSE(layout[i].contains("type") && layout[i]["type"] == "separator");
        EXPECT_EQ(layout[i].value("label", ""), rows[i].label);
        EXPECT_EQ(enabled(layout[i]), rows[i].enabled);
        if (rows[i].toggle >= 0) {
            EXPECT_EQ(layout[i].value("toggle-type", ""), "checkmark");
            // The default of -1 stands for a missing property, which can match neither 0 nor 1.
            EXPECT_EQ(layout[i].value("toggle-state", -1), rows[i].toggle);
        } else {
            EXPECT_FALSE(layout[i].contains("toggle-type"));
        }
    }

    // Items are addressed by their string ids. An unknown id, or a check state for an item that
    // has none, must come back as an error.
    ASSERT_TRUE(tray->set_item_text("status", "Indexing\xE2\x80\xA6 12,345 items").ok());
    ASSERT_TRUE(tray->set_item_checked("autostart", false).ok());
    EXPECT_FALSE(tray->set_item_text("nothing", "x").ok());
    EXPECT_FALSE(tray->set_item_checked("status", true).ok()) << "status is no check item";
    // Read again over the bus, so the changes have to be in the exported menu. Row 2 is "status"
    // and row 5 is "autostart".
    layout = probe("layout");
    EXPECT_EQ(layout[2].value("label", ""), "Indexing\xE2\x80\xA6 12,345 items");
    EXPECT_EQ(layout[5].value("toggle-state", -1), 0);
}

TEST_F(TrayFixture, AClickOnEachEntryReachesTheMenuHandlerWithItsId) {
    auto watcher = start_watcher();
    make_tray();
    ASSERT_TRUE(pump_until([&] { return registrations() == 1; }));
    json layout = probe("layout");
    // The six entries of the nine rows that are no separators, in menu order. "status" and
    // "version" are shown disabled, yet a click sent over the bus is expected to reach the handler
    // for them too.
    const std::vector<std::string> ids = {"search", "status", "rebuild", "autostart", "version", "quit"};
    std::vector<std::string> clicked;
    for (const auto& entry : layout) {
        if (entry.value("type", "") == "separator") continue;
        // The bus knows entries by number, taken from the layout; the handler gets the string id.
        auto r = run({kPython, kScripts + "/fake_watcher.py", "click", std::to_string(entry["id"].get<int>())});
        EXPECT_TRUE(r.ok) << r.err;
    }
    EXPECT_TRUE(pump_until([&] { return menu_events.size() >= ids.size(); }));
    EXPECT_EQ(menu_events, ids);
    EXPECT_TRUE(icon_events.empty());
}

TEST_F(TrayFixture, WithoutAWatcherTheXEmbedIconDocksAndTakesClicks) {
    Helper trayer({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                   "--heighttype", "pixel", "--height", "32", "--SetDockType", "true"});
    pump_for(std::chrono::milliseconds(500));
    make_tray();
    ASSERT_TRUE(pump_until([&] { return tray->xembed_visible(); }));
    // The docked icon: a visible window with the product's title inside the tray.
    std::string window;
    // Docking takes a while, so the search is repeated until a window turns up; the first id
    // printed is used.
    ASSERT_TRUE(pump_until([&] {
        auto r = run({"xdotool", "search", "--onlyvisible", "--name", "^Korvanti Nalvo$"});
        std::istringstream in(r.out);
        in >> window;
        return r.ok && !window.empty();
    })) << "the XEmbed icon did not dock";

    // The pointer stays over the icon, so the right click further down lands there as well.
    ASSERT_TRUE(run({"xdotool", "mousemove", "--sync", "--window", window, "5", "5"}).ok);
    ASSERT_TRUE(run({"xdotool", "click", "1"}).ok);
    EXPECT_TRUE(pump_until([&] { return icon_events.size() >= 2; }));
    EXPECT_EQ(icon_events, (std::vector<std::string>{"click/left/down", "click/left/up"}));

    // The right button opens the menu (a visible popup window of the
    // program) and gives no left click.
    icon_events.clear();
    // A baseline: with no visible window of this class beforehand, one found after the click must
    // be the menu. The class is the program name that the test's main function sets.
    EXPECT_TRUE(run({"xdotool", "search", "--onlyvisible", "--class", "nalvo-gui-tests"}).out.empty());
    ASSERT_TRUE(run({"xdotool", "click", "3"}).ok);
    EXPECT_TRUE(pump_until([&] {
        auto r = run({"xdotool", "search", "--onlyvisible", "--class", "nalvo-gui-tests"});
        return r.ok && !r.out.empty();
    })) << "no menu opened";
    EXPECT_EQ(std::count(icon_events.begin(), icon_events.end(), "click/left/up"), 0);
    // Its items are the program's: the first one chosen is "search".
    EXPECT_TRUE(menu_events.empty());
    // Down selects the first entry and Return chooses it. The result of the command isn't looked
    // at, because the wait below shows whether the keys arrived.
    run({"xdotool", "key", "Down", "Return"});
    EXPECT_TRUE(pump_until([&] { return !menu_events.empty(); }));
    EXPECT_EQ(menu_events, std::vector<std::string>{"search"});
}
