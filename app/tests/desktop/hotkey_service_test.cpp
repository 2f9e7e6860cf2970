/*
 * Sends key presses and portal signals at platform::HotkeyService and compares the events it
 * reports with what was sent. A test builds a service on recorder(), registers a hot key, causes
 * input from another process and pumps the main loop until `events` has grown. The X11 tests type
 * with xdotool and compete for the grab with a second X client. The portal tests steer a helper
 * process with lines on its input and read its log file to learn what has reached it. Checks that
 * something does not happen pump for a fixed time first, so that a wrong event has time to arrive.
 */
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdio>
#include <optional>

#include "../test_support.h"
#include "desktop/tray_menu.h"
#include "desktop_support.h"
#include "platform/gui/hotkey_service.h"

using namespace nalvo;
using namespace nalvo::test;
using Backend = platform::HotkeyService::Backend;

namespace {

// A hot-key service whose events are recorded as "pressed" / "released"
// (with a mark when the event's hot key is not Alt+Space).
class HotkeyFixture : public ::testing::Test {
protected:
    // Tests compare the whole list, order included, so a repeated or stray event fails them.
    std::vector<std::string> events;
    // The handler captures the fixture, so a service built on it must be gone before the fixture
    // is. The tests keep their services as locals of the test body, which ends first.
    platform::HotkeyService::Handler recorder() {
        return [this](const Hotkey& hk, HotkeyState state) {
            events.push_back(std::string(hk == alt_space_hotkey() ? "" : "other:") +
                             (state == HotkeyState::pressed ? "pressed" : "released"));
        };
    }
    // ASSERT_TRUE leaves only this helper, so a failed xdotool call marks the test failed but the
    // test body goes on.
    void xdotool(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = run(argv);
        ASSERT_TRUE(r.ok) << r.err;
    }
    using Events = std::vector<std::string>;

    // Registers hotkey with service and runs the main loop until the outcome
    // comes (the portal's answers are read there).
    static VoidResult register_now(platform::HotkeyService& service, const Hotkey& hotkey = alt_space_hotkey()) {
        std::optional<VoidResult> outcome;
        service.register_hotkey(hotkey, [&](VoidResult r) { outcome.emplace(std::move(r)); });
        pump_until([&] { return outcome.has_value(); }, std::chrono::seconds(40));
        // "no outcome" tells a callback that never ran within the wait from a failure the service
        // reported itself.
        return outcome ? *outcome : VoidResult(Error{"no outcome"});
    }

    // Grabs Alt+Space on the root window as the client of display d; whether
    // the server allowed it.
    static bool grab_alt_space(Display* d) {
        // Static because the error handler is a plain function pointer and can capture nothing. It
        // keeps its value between calls, hence the reset on the next line.
        static bool refused;
        refused = false;
        // Errors of earlier requests are delivered to the old handler before it is swapped out, so
        // they can't be taken for a refused grab.
        XSync(d, False);
        auto old = XSetErrorHandler([](Display*, XErrorEvent* e) -> int {
            if (e->error_code == BadAccess) refused = true;
            return 0;
        });
        // XGrabKey has no reply. If another client holds the combination, the server sends a
        // BadAccess error some time later.
        XGrabKey(d, XKeysymToKeycode(d, XK_space), Mod1Mask, DefaultRootWindow(d), True, GrabModeAsync,
                 GrabModeAsync);
        // The round trip brings that error in while the handler above is still installed. Without
        // it the function would report success, and the error would later reach the old handler;
        // Xlib's default one ends the process.
        XSync(d, False);
        XSetErrorHandler(old);
        return !refused;
    }
};

}  // namespace

TEST_F(HotkeyFixture, AltSpaceGivesOnePressAndOneReleaseWhateverTheLocks) {
    // Naming the backend keeps the test independent of the session type in the environment.
    platform::HotkeyService service(recorder(), Backend::x11);
    auto r = register_now(service);
    ASSERT_TRUE(r.ok()) << r.error().text;

    xdotool({"key", "alt+space"});
    EXPECT_TRUE(pump_until([&] { return events.size() >= 2; }));
    // pump_until stops at the second event; the extra time lets a third one show itself before the
    // comparison.
    pump_for(std::chrono::milliseconds(100));
    EXPECT_EQ(events, (Events{"pressed", "released"}));

    // Space alone, and Ctrl+Alt+Space, are not the hot key.
    events.clear();
    xdotool({"key", "space", "ctrl+alt+space"});
    pump_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(events.empty());

    // An X grab matches one exact modifier state, and the locks are part of that state, so
    // Alt+Space with Num Lock on is a different combination to the server. The lock key is sent
    // before and after the hot key, which switches the lock off again for the next round.
    for (const char* lock : {"Num_Lock", "Caps_Lock"}) {
        SCOPED_TRACE(lock);
        events.clear();
        xdotool({"key", lock, "alt+space", lock});
        EXPECT_TRUE(pump_until([&] { return events.size() >= 2; }));
        EXPECT_EQ(events, (Events{"pressed", "released"}));
    }
}

TEST_F(HotkeyFixture, HoldingTheKeysDownGivesOnePress) {
    platform::HotkeyService service(recorder(), Backend::x11);
    ASSERT_TRUE(register_now(service).ok());
    // Longer than the server's repeat delay (660 ms by default): the key repeats.
    xdotool({"keydown", "alt+space"});
    // While a key is held, the server keeps sending key events for it. The service has to fold
    // them into the first press, with no released event in between.
    pump_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(events, Events{"pressed"});
    xdotool({"keyup", "space"});
    xdotool({"keyup", "alt"});
    EXPECT_TRUE(pump_until([&] { return events.size() >= 2; }));
    EXPECT_EQ(events, (Events{"pressed", "released"}));
}

TEST_F(HotkeyFixture, AGrabHeldByAnotherClientIsTheAlreadyRegisteredFailure) {
    TempDir dir;
    std::string log = dir / "hold.log";
    auto other = std::make_unique<Helper>(
        std::vector<std::string>{kPython, kScripts + "/hold_alt_space.py", "--log", log}, true);
    // Without this wait the service could reach the server first and get the key itself.
    ASSERT_TRUE(pump_until([&] { return count_lines(read_text(log), "grabbed") == 1; })) << read_text(log);

    {
        platform::HotkeyService service(recorder(), Backend::x11);
        auto r = register_now(service);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text, "HotKey already registered: Alt+Space");
        EXPECT_EQ(hotkey_problem_text(r.error().text),
                  "Alt+Space is taken by another program (HotKey already registered: Alt+Space). "
                  "Click the tray icon to search.");
    }

    // Once the other client lets go, the key can be had: the failed attempt
    // left none of its variants grabbed behind.
    other->write_line("release");
    // The helper must have given up its grab before the next service asks, or that service would
    // be refused for the wrong reason.
    ASSERT_TRUE(pump_until([&] { return count_lines(read_text(log), "released") == 1; })) << read_text(log);
    other.reset();
    platform::HotkeyService service(recorder(), Backend::x11);
    ASSERT_TRUE(register_now(service).ok());
    xdotool({"key", "alt+space"});
    EXPECT_TRUE(pump_until([&] { return events.size() >= 2; }));
    EXPECT_EQ(events, (Events{"pressed", "released"}));
}

TEST_F(HotkeyFixture, AServiceThatIsGoneLetsGoOfTheKeyAtOnce) {
    {
        platform::HotkeyService service(recorder(), Backend::x11);
        ASSERT_TRUE(register_now(service).ok());
    }
    // A connection of its own makes this a different X client, which the server refuses if the
    // service's grab still stands.
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    // Nothing is pumped between the end of the service and this grab, so the destructor itself has
    // to release the key.
    EXPECT_TRUE(grab_alt_space(other));
    XCloseDisplay(other);
}

namespace {

// The fake portal with its log, fed lines on its standard input.
class PortalFixture : public HotkeyFixture {
protected:
    TempDir dir;
    // Declared after dir because its initialiser uses it; members are initialised in order of
    // declaration.
    std::string log = dir / "portal.log";
    // Returns once the portal has logged "ready", so a service made afterwards finds it on the
    // bus. The wait expects exactly one such line, so a second portal in the same test needs the
    // log removed first.
    std::unique_ptr<Helper> start_portal(const std::vector<std::string>& options = {}) {
        std::vector<std::string> argv = {kPython, kScripts + "/fake_portal.py", "--log", log};
        argv.insert(argv.end(), options.begin(), options.end());
        auto p = std::make_unique<Helper>(argv, true);
        EXPECT_TRUE(pump_until([&] { return count_lines(read_text(log), "ready") == 1; })) << read_text(log);
        return p;
    }
};

}  // namespace

TEST_F(PortalFixture, BindsTheKeyAndActivatedIsThePress) {
    auto portal = start_portal();
    platform::HotkeyService service(recorder(), Backend::portal);
    auto r = register_now(service);
    ASSERT_TRUE(r.ok()) << r.error().text;
    std::string text = read_text(log);
    // The shortcut's name on the portal is built from the hot key's number: an id of 7 would give
    // "hotkey-7".
    std::string id = "hotkey-" + std::to_string(alt_space_hotkey().id);
    EXPECT_EQ(count_lines(text, "bind " + id + " ALT+space"), 1) << text;

    // The same signal from another client of the bus is no press.
    std::string session;
    {
        std::istringstream in(text);
        // The portal logs its session as "session " and an object path; substr(8) skips those
        // eight characters.
        for (std::string l; std::getline(in, l);)
            if (l.rfind("session ", 0) == 0) session = l.substr(8);
    }
    ASSERT_FALSE(session.empty()) << text;
    // Object path, session and shortcut id are all the right ones here, so the sender is what
    // tells this signal from the portal's own.
    EXPECT_TRUE(run({"gdbus", "emit", "--session", "--object-path", "/org/freedesktop/portal/desktop", "--signal",
                     "org.freedesktop.portal.GlobalShortcuts.Activated", "objectpath '" + session + "'",
                     "'" + id + "'", "uint64 0", "@a{sv} {}"})
                    .ok);
    pump_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(events.empty());

    portal->write_line("activate " + id);
    EXPECT_TRUE(pump_until([&] { return events.size() == 1; }));
    // Sent between the real press and release: if the service took it for its own key, an
    // additional event would spoil the final comparison.
    portal->write_line("activate some-other-shortcut");
    portal->write_line("deactivate " + id);
    EXPECT_TRUE(pump_until([&] { return events.size() == 2; }));
    pump_for(std::chrono::milliseconds(100));
    EXPECT_EQ(events, (Events{"pressed", "released"}));
}

TEST_F(PortalFixture, ARefusedBindingOrAPortalWithoutShortcutsFails) {
    const std::pair<const char*, const char*> cases[] = {
        {"--refuse", "the global shortcut Alt+Space was not allowed"},
        {"--without-shortcuts", "the desktop offers no global shortcut: its portal has no GlobalShortcuts interface"},
    };
    for (const auto& [option, text] : cases) {
        SCOPED_TRACE(option);
        // The ready line of the previous round would otherwise satisfy start_portal before the new
        // portal is up. In the first round there is no file, and the failed removal doesn't
        // matter.
        std::remove(log.c_str());
        auto portal = start_portal({option});
        platform::HotkeyService service(recorder(), Backend::portal);
        auto r = register_now(service);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text, text);
    }
}

// On a bus of its own, where no portal runs and none can be started (the test
// desktop's bus could start the system's portal on demand).
TEST_F(HotkeyFixture, WithoutAPortalTheDesktopOffersNoGlobalShortcut) {
    test::with_private_bus([this](const std::string&) {
        platform::HotkeyService service(recorder(), Backend::portal);
        auto r = register_now(service);
        // Leaves only the lambda, not the test, when it fails.
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text, "the desktop offers no global shortcut: no desktop portal is running");
    });
}

// The portal may ask the user before it answers: the main loop runs on
// meanwhile, and the answer, when it comes, is the outcome.
TEST_F(PortalFixture, WaitingForTheAnswerHoldsNothingUp) {
    auto portal = start_portal({"--hold"});
    platform::HotkeyService service(recorder(), Backend::portal);
    std::optional<VoidResult> outcome;
    // Registers directly because register_now would pump until the outcome comes, and here the
    // portal withholds it.
    service.register_hotkey(alt_space_hotkey(), [&](VoidResult r) { outcome.emplace(std::move(r)); });
    EXPECT_FALSE(outcome);
    // From here on the portal has the request in hand, so the missing outcome below is due to the
    // held answer and not to a slow start.
    ASSERT_TRUE(pump_until([&] { return count_lines(read_text(log), "holding") == 1; })) << read_text(log);
    pump_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(outcome);
    portal->write_line("answer");
    ASSERT_TRUE(pump_until([&] { return outcome.has_value(); }));
    EXPECT_TRUE(outcome->ok()) << outcome->error().text;
    // A binding that was answered late must deliver presses like any other.
    portal->write_line("activate hotkey-" + std::to_string(alt_space_hotkey().id));
    EXPECT_TRUE(pump_until([&] { return events.size() == 1; }));
    EXPECT_EQ(events, Events{"pressed"});
}

// A service that goes away before the portal answered tells nobody.
TEST_F(PortalFixture, AServiceGoneBeforeTheAnswerCallsNothing) {
    auto portal = start_portal({"--hold"});
    // Lives outside the block, so a late callback would still write to a valid variable and be
    // noticed.
    bool called = false;
    {
        platform::HotkeyService service(recorder(), Backend::portal);
        service.register_hotkey(alt_space_hotkey(), [&](VoidResult) { called = true; });
        ASSERT_TRUE(pump_until([&] { return count_lines(read_text(log), "holding") == 1; })) << read_text(log);
    }
    portal->write_line("answer");
    pump_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(called);
}

// A Wayland session is told by XDG_SESSION_TYPE or by WAYLAND_DISPLAY; the
// service of such a session binds the key with the portal.
TEST_F(PortalFixture, AWaylandSessionUsesThePortal) {
    // An unset variable is std::nullopt. The rows show that the session type is compared without
    // regard to letter case, and that a WAYLAND_DISPLAY such as "wayland-1" wins even over a
    // session type of "x11".
    struct Case {
        std::optional<std::string> session_type;
        std::optional<std::string> wayland_display;
        Backend backend;
    };
    const Case cases[] = {
        {"x11", std::nullopt, Backend::x11},
        {std::nullopt, std::nullopt, Backend::x11},
        {"tty", "", Backend::x11},
        {"wayland", std::nullopt, Backend::portal},
        {"Wayland", std::nullopt, Backend::portal},
        {std::nullopt, "wayland-0", Backend::portal},
        {"x11", "wayland-1", Backend::portal},
    };
    test::EnvGuard env;
    for (const auto& c : cases) {
        env.set("XDG_SESSION_TYPE", c.session_type);
        env.set("WAYLAND_DISPLAY", c.wayland_display);
        EXPECT_EQ(platform::session_hotkey_backend(), c.backend)
            << c.session_type.value_or("(unset)") << " " << c.wayland_display.value_or("(unset)");
    }

    // The environment is set before the service is made without a backend argument.
    // WAYLAND_DISPLAY still holds "wayland-1" from the last row, so it is unset to leave the
    // session type as the only sign.
    env.set("XDG_SESSION_TYPE", "wayland");
    env.set("WAYLAND_DISPLAY", std::nullopt);
    auto portal = start_portal();
    platform::HotkeyService service(recorder());
    ASSERT_TRUE(register_now(service).ok());
    // The bind line in the portal's log proves which way the registration went; success alone
    // would not.
    EXPECT_EQ(count_lines(read_text(log), "bind hotkey-" + std::to_string(alt_space_hotkey().id) + " ALT+space"), 1)
        << read_text(log);
}
