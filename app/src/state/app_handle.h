// The application handle: how the service reaches the window shell. It gives
// the managed Shared state, emits named events with a JSON payload to every
// page, sets the text of a tray menu item on the main thread while the caller
// waits, hides a window by its label, puts text on the desktop clipboard and
// gives the launcher that opens files. The handle is cheap to copy; every copy
// reaches the same shell, which lives as long as any copy. Also the responder
// through which a command call of the page is answered.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/launcher.h"

namespace nalvo {

struct Shared;

// A tray menu item as the shell knows it, by its id ("status", "rebuild", ...).
struct MenuItemHandle {
    std::string id;
};

// What a window shell implements. Every member may be called from any thread.
class AppShell {
public:
    virtual ~AppShell() = default;
    virtual Shared& shared() = 0;
    // Emits event to every page; payload is JSON text ("null" for none).
    virtual VoidResult emit(std::string_view event, std::string_view payload_json) = 0;
    // Sets the item's text on the main thread and returns when it is done.
    virtual VoidResult set_menu_item_text(const MenuItemHandle& item, const std::string& text) = 0;
    // Hides the window with this label when there is one; asked on another
    // thread than the main thread, it is carried out there. Failures are dropped.
    virtual void hide_window(std::string_view label) = 0;
    // Puts text on the desktop clipboard, on the main thread; returns when done.
    virtual VoidResult set_clipboard_text(const std::string& text) = 0;
    // What opens files and shows them in their folder on this desktop.
    virtual platform::Launcher& launcher() = 0;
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
