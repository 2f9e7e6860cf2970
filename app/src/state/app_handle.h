// The application handle: how the service reaches the window shell. It gives
// the managed Shared state, emits named events with a JSON payload to every
// page, reaches the windows by label (visible?, centre, show, focus, hide),
// builds the tray icon and sets its menu items on the main thread, registers
// the global hot key, puts text on the desktop clipboard, gives the launcher
// that opens files and asks the run loop to exit or restart. The handle is
// cheap to copy; every copy reaches the same shell, which lives as long as any
// copy. Also the window and run-loop events that the shell hands the program's
// handlers, the exit code of a restart, and the responder through which a
// command call of the page is answered.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/hotkey.h"
#include "platform/launcher.h"
#include "platform/tray.h"

namespace nalvo {

struct Shared;

// A tray menu item as the shell knows it, by its id ("status", "rebuild", ...).
struct MenuItemHandle {
    std::string id;
};

// One event of a window. A close request may be refused; nothing else may.
struct WindowEvent {
    enum class Kind { close_requested, focus_gained, focus_lost, moved, resized, destroyed, file_drop, other };
    Kind kind = Kind::other;
    void refuse() { refused = true; }
    bool refused = false;
};

// One event of the run loop. An exit request carries the exit code that was
// asked for, or none when the shell raised it on its own; it may be refused.
struct RunEvent {
    enum class Kind { ready, exit_requested, exit };
    Kind kind = Kind::ready;
    std::optional<int> code;
    void refuse() { refused = true; }
    bool refused = false;
};

// The exit code with which a restart request ends the run loop.
inline constexpr int kRestartExitCode = 75;

// What a window shell implements. Every member may be called from any thread
// unless it says otherwise; window operations asked on another thread are
// carried out on the main thread, and those that answer wait for it.
class AppShell {
public:
    virtual ~AppShell() = default;
    virtual Shared& shared() = 0;
    // Emits event to every page; payload is JSON text ("null" for none).
    virtual VoidResult emit(std::string_view event, std::string_view payload_json) = 0;
    // Sets the item's text on the main thread and returns when it is done.
    virtual VoidResult set_menu_item_text(const MenuItemHandle& item, const std::string& text) = 0;
    // Sets a check item's mark on the main thread and returns when it is done.
    virtual VoidResult set_menu_item_checked(const MenuItemHandle& item, bool checked) = 0;
    // Builds the tray icon with its menu; main thread only. It stays for the
    // whole run. A failure is the error of the menu or of the icon.
    virtual VoidResult build_tray(TrayIconConfig config) = 0;
    // Registers hotkey with the system; main thread only. Its events reach the
    // hot-key handler that the program gave the shell when it was built. done
    // gets the outcome on the main thread, at once or, where the desktop asks
    // the user to confirm, later while the main loop runs on (never when the
    // shell ends first); the error's text is the hot-key service's own
    // description of the failure.
    virtual void register_hotkey(const Hotkey& hotkey, std::function<void(VoidResult)> done) = 0;

    // Whether a window with this label exists.
    virtual bool has_window(std::string_view label) = 0;
    // Whether the window is visible; an error when there is none or the
    // question cannot be answered.
    virtual Result<bool> window_visible(std::string_view label) = 0;
    // Places the window in the middle of the work area of its monitor.
    virtual VoidResult centre_window(std::string_view label) = 0;
    virtual VoidResult show_window(std::string_view label) = 0;
    // Brings the window to the front with the keyboard focus.
    virtual VoidResult focus_window(std::string_view label) = 0;
    // Hides the window with this label when there is one. Failures are dropped.
    virtual void hide_window(std::string_view label) = 0;
    // Puts text on the desktop clipboard, on the main thread; returns when done.
    virtual VoidResult set_clipboard_text(const std::string& text) = 0;
    // What opens files and shows them in their folder on this desktop.
    virtual platform::Launcher& launcher() = 0;

    // Asks the run loop to exit with code; the run-event handler is told first.
    virtual VoidResult request_exit(int code) = 0;
    // Asks the run loop to exit with the restart code; once it has, the
    // program's executable starts again with the arguments of this run.
    virtual void request_restart() = 0;
};

// The label of the search window.
inline constexpr std::string_view kSearchWindowLabel = "search";

// One call of the page waiting for its answer: exactly one of the two is called,
// once, from any thread (the shell carries the answer to the page). resolve
// takes the reply's JSON text, reject the error's text.
struct Responder {
    std::function<void(std::string json)> resolve;
    std::function<void(std::string error)> reject;
};

class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<AppShell> shell) : shell_(std::move(shell)) {}

    Shared& shared() const { return shell_->shared(); }
    VoidResult emit(std::string_view event, std::string_view payload_json) const {
        return shell_->emit(event, payload_json);
    }
    VoidResult set_menu_item_text(const MenuItemHandle& item, const std::string& text) const {
        return shell_->set_menu_item_text(item, text);
    }
    void hide_search_window() const { shell_->hide_window(kSearchWindowLabel); }
    VoidResult set_clipboard_text(const std::string& text) const { return shell_->set_clipboard_text(text); }
    platform::Launcher& launcher() const { return shell_->launcher(); }
    AppShell& shell() const { return *shell_; }

private:
    std::shared_ptr<AppShell> shell_;
};

}  // namespace nalvo
