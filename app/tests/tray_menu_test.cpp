/*
 * Checks the tray menu, clicks on the tray icon and the global hotkey against a recording shell
 * that notes window, exit and menu-check calls. Each fixture test feeds events straight to the
 * handlers and then reads back what the shell noted. The notes pile up within a test, so the
 * checks that nothing happened come before the events that should act. The autostart tests also
 * write to a temporary config folder, because the menu's check mark is read from there.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/autostart.h"
#include "desktop/tray_menu.h"
#include "state/index_msg.h"
#include "platform/hotkey.h"
#include "state/shared.h"
#include "test_support.h"
#include "testing/recording_shell.h"

using namespace nalvo;
using K = MenuEntry::Kind;

namespace {

// A recording app whose autostart folder is a temporary one.
class TrayTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order of declaration, so env goes before the folder its
    // variable names.
    TrayTest() {
        // Runs after made has built the app, so the autostart code has to look the folder up when
        // it is called, not when the app is built.
        env.set("XDG_CONFIG_HOME", config.path());
        // Index start has succeeded, so a show only shows (it starts nothing).
        app.shared().status.lock()->started = true;
    }
    test::TempDir config;
    test::EnvGuard env;
    std::pair<AppHandle, std::shared_ptr<RecordingShell>> made = make_recording_app();
    // Both references point into made, which therefore has to be declared above them: members are
    // initialised in the order they are declared.
    AppHandle& app = made.first;
    RecordingShell& shell = *made.second;
};

}  // namespace

TEST(TrayMenu, ReadsTopToBottomAsTheTable) {
    struct Row {
        K kind;
        const char* id;
        const char* text;
        bool enabled;
    };
    // The order is part of the check. The autostart row sits at index 5, which the icon config
    // test reads by number, so a row added above it shifts that index too.
    const Row rows[] = {
        {K::item, "search", "Search\xE2\x80\xA6  (Alt+Space)", true},
        {K::separator, "", "", true},
        {K::item, "status", "Starting\xE2\x80\xA6", false},
        {K::item, "rebuild", "Rebuild Index", true},
        {K::separator, "", "", true},
        {K::check, "autostart", "Start with Windows", true},
        {K::separator, "", "", true},
        {K::item, "version", "Korvanti Nalvo 1.1.0", false},
        {K::item, "quit", "Quit Korvanti Nalvo", true},
    };
    for (bool checked : {false, true}) {
        auto menu = tray_menu_entries(checked);
        // Fatal on a mismatch, as the loop below indexes rows by the menu's size.
        ASSERT_EQ(menu.size(), std::size(rows));
        for (std::size_t i = 0; i < menu.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(menu[i].kind, rows[i].kind);
            EXPECT_EQ(menu[i].id, rows[i].id);
            EXPECT_EQ(menu[i].text, rows[i].text);
            // A separator's enabled flag is left uncompared; the true in its row is only a filler.
            if (rows[i].kind != K::separator) {
                EXPECT_EQ(menu[i].enabled, rows[i].enabled);
            }
            // A mark may appear on the check row alone, and there only in the pass where checked
            // is true.
            EXPECT_EQ(menu[i].checked, rows[i].kind == K::check && checked);
        }
    }
}

TEST_F(TrayTest, TheIconConfigTakesTheCheckMarkFromTheDiskAndTheExactTooltip) {
    auto config_off = tray_icon_config(app);
    EXPECT_EQ(config_off.id, "tray");
    // The space after the dash's bytes matters in the literal as well: a hex escape takes in every
    // hex digit that follows, so \x94 directly before the A of Alt would read as one longer
    // number.
    EXPECT_EQ(config_off.tooltip, "Korvanti Nalvo \xE2\x80\x94 Alt+Space");
    EXPECT_FALSE(config_off.menu[5].checked);
    set_autostart(true);
    // The config is built anew for this call; config_off keeps the state from before the entry was
    // written.
    EXPECT_TRUE(tray_icon_config(app).menu[5].checked);
}

TEST_F(TrayTest, OnlyTheLeftButtonGoingUpToggles) {
    using E = TrayIconEvent;
    // Each of these differs from the one event that toggles (click, left, up) in a single field.
    const E ignored[] = {
        {E::Kind::click, E::Button::left, E::State::down},  {E::Kind::click, E::Button::right, E::State::up},
        {E::Kind::click, E::Button::middle, E::State::up},  {E::Kind::double_click, E::Button::left, E::State::up},
        {E::Kind::enter, E::Button::left, E::State::up},    {E::Kind::move, E::Button::left, E::State::up},
        {E::Kind::leave, E::Button::left, E::State::up},
    };
    for (const auto& e : ignored) on_tray_icon_event(app, e);
    // Looks at the recorded calls and not at the window's visibility, since two wrong toggles
    // would cancel out and leave it hidden.
    EXPECT_TRUE(shell.window_ops().empty());
    on_tray_icon_event(app, {E::Kind::click, E::Button::left, E::State::up});
    EXPECT_TRUE(shell.window_visible(kSearchWindowLabel).value());
    on_tray_icon_event(app, {E::Kind::click, E::Button::left, E::State::up});
    EXPECT_FALSE(shell.window_visible(kSearchWindowLabel).value());
}

TEST_F(TrayTest, MenuItemsDoWhatTheirIdSays) {
    // The sender goes into the shared state, where the rebuild item finds it; the test keeps the
    // receiving end.
    auto [sender, receiver] = make_channel<IndexMsg>();
    *app.shared().command_sender.lock() = std::move(sender);
    MenuItemHandle autostart{"autostart"};

    // Two disabled rows, a separator's empty id, and two near misses of "quit" that show the id is
    // matched exactly, case and spaces included.
    for (const char* id : {"status", "version", "", "Quit", "quit "}) on_tray_menu_event(autostart, app, id);
    EXPECT_TRUE(shell.window_ops().empty());
    EXPECT_TRUE(shell.exit_requests().empty());
    EXPECT_TRUE(shell.menu_checks().empty());

    // Sent twice because a toggle would look the same as a show after the first and hide the
    // window on the second.
    on_tray_menu_event(autostart, app, "search");
    on_tray_menu_event(autostart, app, "search");
    EXPECT_TRUE(shell.window_visible(kSearchWindowLabel).value()) << "search shows, never toggles";
    EXPECT_TRUE(shell.hidden_windows().empty());

    on_tray_menu_event(autostart, app, "rebuild");
    std::optional<IndexMsg> msg;
    // The deadline is now, so nothing is waited for: the message must already be queued when the
    // handler returns.
    ASSERT_EQ(receiver.recv_until(std::chrono::steady_clock::now(), msg), RecvStatus::Message);
    ASSERT_TRUE(std::holds_alternative<IndexMsg::FullScan>(msg->value));
    EXPECT_FALSE(std::get<IndexMsg::FullScan>(msg->value).retry);

    on_tray_menu_event(autostart, app, "quit");
    EXPECT_EQ(shell.exit_requests(), std::vector<int>{0});
}

TEST_F(TrayTest, AutostartFlipsTheEntryAndTheMarkFollowsTheDisk) {
    MenuItemHandle autostart{"autostart"};
    using Checks = std::vector<std::pair<std::string, bool>>;
    on_tray_menu_event(autostart, app, "autostart");
    EXPECT_TRUE(autostart_enabled());
    on_tray_menu_event(autostart, app, "autostart");
    EXPECT_FALSE(autostart_enabled());
    EXPECT_EQ(shell.menu_checks(), (Checks{{"autostart", true}, {"autostart", false}}));

    // A write that fails leaves the mark showing the entry as it still is.
    std::filesystem::create_directories(config / "autostart/korvanti-nalvo.desktop");
    // The second flip left the entry off, so this one tries to turn it on. A folder now sits at
    // the entry's path, and no file can be written there.
    on_tray_menu_event(autostart, app, "autostart");
    EXPECT_EQ(shell.menu_checks().back(), (std::pair<std::string, bool>{"autostart", false}));
}

TEST_F(TrayTest, OnlyAPressOfTheHeldHotkeyToggles) {
    Hotkey held = alt_space_hotkey();
    EXPECT_EQ(held, platform::make_hotkey(platform::kHotkeyAlt, platform::kKeySpace));
    Hotkey other = platform::make_hotkey(platform::kHotkeyAlt | platform::kHotkeyShift, platform::kKeySpace);
    // The keys are equal and only the id differs, so a handler that compared keys alone would
    // toggle here.
    Hotkey same_keys_other_id = held;
    same_keys_other_id.id += 1;
    on_hotkey_event(held, app, held, HotkeyState::released);
    on_hotkey_event(held, app, other, HotkeyState::pressed);
    on_hotkey_event(held, app, same_keys_other_id, HotkeyState::pressed);
    EXPECT_TRUE(shell.window_ops().empty());
    on_hotkey_event(held, app, held, HotkeyState::pressed);
    EXPECT_TRUE(shell.window_visible(kSearchWindowLabel).value());
    on_hotkey_event(held, app, held, HotkeyState::pressed);
    EXPECT_FALSE(shell.window_visible(kSearchWindowLabel).value());
}

TEST(Hotkey, ProblemTextAndDescription) {
    EXPECT_EQ(hotkey_problem_text("HotKey already registered: Alt+Space"),
              "Alt+Space is taken by another program (HotKey already registered: Alt+Space). "
              "Click the tray icon to search.");
    EXPECT_EQ(platform::describe_hotkey(alt_space_hotkey()), "Alt+Space");
    // The key is given as a lower-case k and is described in upper case, after its modifiers.
    EXPECT_EQ(platform::describe_hotkey(platform::make_hotkey(platform::kHotkeyControl | platform::kHotkeyShift, 'k')),
              "Ctrl+Shift+K");
}
