// The application handle: how the service reaches the window shell. It gives
// the managed Shared state, emits named events with a JSON payload to every
// page, and sets the text of a tray menu item on the main thread while the
// caller waits. The handle is cheap to copy; every copy reaches the same shell,
// which lives as long as any copy.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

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
    AppShell& shell() const { return *shell_; }

private:
    std::shared_ptr<AppShell> shell_;
};

}  // namespace nalvo
