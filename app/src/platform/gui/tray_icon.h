// The tray icon on Linux desktops. A StatusNotifierItem of our own on the
// session bus (object /StatusNotifierItem under the name
// org.kde.StatusNotifierItem-<pid>-<n>), its menu exported with
// libdbusmenu-glib at /MenuBar; it registers with org.kde.StatusNotifierWatcher
// and again whenever that name gets a new owner (a panel that restarts). The
// host's Activate (left click) reaches on_icon_event as a left-button click
// going up; ContextMenu, SecondaryActivate and Scroll are ignored, the host
// opens the exported menu itself. While no watcher is on the bus, an XEmbed
// icon (GtkStatusIcon) with the same items stands in: left click → the same
// event, right click → the menu. Menu clicks reach on_menu_event with the id.
//
// What hosts read: Id = config.id, Title "Korvanti Nalvo", Status "Active",
// Category "ApplicationStatus", IconName and IconPixmap (ARGB32 in network
// byte order, one per size given), ToolTip = (icon name, pixmaps,
// config.tooltip as its title, empty text), ItemIsMenu false, Menu /MenuBar.
// The XEmbed icon's window has the title "Korvanti Nalvo" and the class
// config.id ("tray"), by which tests find it in the tray.
//
// Threads: everything here, creation, the setters and destruction, runs on
// the GTK main thread, and both handlers are called there. Callers on other
// threads post to the main thread (the shell does that for its tray calls).
// A handler may call the setters but must not destroy the icon: destroy it
// after the run loop has returned (or let the process end take it away).
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/tray.h"

namespace nalvo::platform {

struct TrayIconImages {
    // The icon in several sizes, for IconPixmap and the XEmbed icon; the tray
    // takes its own references, the caller keeps its.
    std::vector<GdkPixbuf*> pixbufs;
    // The icon theme name for IconName (hosts that prefer a themed icon).
    std::string icon_name = "korvanti-nalvo";
};

class TrayIcon {
public:
    // Builds the item and its menu from config (texts, states, handlers) and
    // starts the registration; the XEmbed icon appears only once the bus says
    // there is no watcher. Fails when the menu has an item without an id or
    // two items with one id. Needs gtk_init first.
    static Result<std::unique_ptr<TrayIcon>> create(TrayIconConfig config, const TrayIconImages& images);
    // Takes the item off the bus and the XEmbed icon off the screen.
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // Changes one item's label / check mark in both menus at once; an error
    // for an unknown id (or, for the mark, an item that is no check item).
    VoidResult set_item_text(const std::string& id, const std::string& text);
    VoidResult set_item_checked(const std::string& id, bool checked);

    // The bus name the item is registered under (empty without a session bus)
    // and whether the XEmbed stand-in is showing; for tests and diagnostics.
    std::string bus_name() const;
    bool xembed_visible() const;

    struct Impl;

private:
    explicit TrayIcon(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace nalvo::platform
