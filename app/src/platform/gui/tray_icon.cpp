#include "platform/gui/tray_icon.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <set>

#include "base/main_thread.h"
#include "platform/gui/glib_owned.h"
#include "platform/texts.h"

namespace nalvo::platform {

namespace {

// Registration passes only a bus name, not a path, so hosts look for the item at this fixed path.
constexpr const char* kItemPath = "/StatusNotifierItem";
// The dbusmenu server publishes here and the Menu property returns the same constant; the two must
// agree or a host finds no menu.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// Each property declared here needs a branch in on_get_property, otherwise reading it ends in the
// unknown-property error. All are read-only, which is why the vtable in start_bus has no setter.
constexpr const char* kItemXml =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='WindowId' type='i' access='read'/>"
    "<property name='IconThemePath' type='s' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='OverlayIconName' type='s' access='read'/>"
    "<property name='OverlayIconPixmap' type='a(iiay)' access='read'/>"
    "<property name='AttentionIconName' type='s' access='read'/>"
    "<property name='AttentionIconPixmap' type='a(iiay)' access='read'/>"
    "<property name='AttentionMovieName' type='s' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "<method name='ContextMenu'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='Activate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='Scroll'><arg name='delta' type='i' direction='in'/><arg name='orientation' type='s' direction='in'/></method>"
    "<signal name='NewTitle'/><signal name='NewIcon'/><signal name='NewAttentionIcon'/>"
    "<signal name='NewOverlayIcon'/><signal name='NewToolTip'/>"
    "<signal name='NewStatus'><arg name='status' type='s'/></signal>"
    "</interface></node>";

// One number per item of this process, so that several items never share a name.
std::atomic<int> g_item_count{0};

// The pixmaps of the icon as a(iiay): width, height and the pixels as ARGB32
// in network byte order (A, R, G, B bytes), row after row.
GVariant* pixmaps_variant(const std::vector<GOwned<GdkPixbuf>>& pixbufs) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    for (const auto& owned : pixbufs) {
        GdkPixbuf* pb = owned.get();
        if (gdk_pixbuf_get_colorspace(pb) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pb) != 8) continue;
        int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
        int stride = gdk_pixbuf_get_rowstride(pb), channels = gdk_pixbuf_get_n_channels(pb);
        bool alpha = gdk_pixbuf_get_has_alpha(pb);
        const guchar* pixels = gdk_pixbuf_read_pixels(pb);
        std::vector<guchar> argb(static_cast<std::size_t>(w) * h * 4);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const guchar* p = pixels + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * channels;
                guchar* q = argb.data() + (static_cast<std::size_t>(y) * w + x) * 4;
                q[0] = alpha ? p[3] : 0xff;
                q[1] = p[0];
                q[2] = p[1];
                q[3] = p[2];
            }
        }
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        g_variant_builder_add(&b, "(ii@ay)", w, h, bytes);
    }
    return g_variant_builder_end(&b);
}

// The bus connection, let go once what was sent on it has left: the release
// of the item's name must reach the bus before a quick exit.
void flush_and_release(GDBusConnection* bus) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

// The XEmbed icon leaves the screen as it goes.
void hide_and_release(GtkStatusIcon* icon) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(icon, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(icon);
}

// The GTK menu (sunk, so ours): destroyed with its items.
void destroy_and_release(GtkWidget* widget) {
    gtk_widget_destroy(widget);
    g_object_unref(widget);
}

}  // namespace

// The members go in reverse order of their declaration: the bus name watch
// and ownership, the exported object, the menu's items (their click handlers
// on both menus first, so that no click reaches an item of ours once it is
// gone, even one the server still had queued when it let go of the menu), the
// menu server, the XEmbed icon, the GTK menu, the bus, the icon's images.
struct TrayIcon::Impl {
    struct Item {
        MenuEntry entry;
        GOwned<DbusmenuMenuitem> exported;
        Subscription activated;       // exported's click handler
        GtkWidget* widget = nullptr;  // the GTK menu's item, owned by the menu
        Subscription widget_activated;  // widget's activate handler
        Impl* owner = nullptr;
    };

    TrayIconConfig config;
    std::vector<GOwned<GdkPixbuf>> pixbufs;
    std::string icon_name;

    GOwned<GDBusConnection, flush_and_release> bus;
    GOwned<GtkWidget, destroy_and_release> menu;
    GOwned<GtkStatusIcon, hide_and_release> status_icon;
    std::vector<Subscription> status_icon_handlers;
    GOwned<DbusmenuMenuitem> root;
    GOwned<DbusmenuServer> server;
    std::vector<std::unique_ptr<Item>> items;
    GOwned<GDBusNodeInfo, g_dbus_node_info_unref> node;
    Subscription object;
    Subscription own;
    Subscription watch;
    std::string name;     // the well-known name we ask for
    std::string service;  // what we register as: the name, or our unique name when it was refused
    bool watcher_present = false;
    bool setting_mark = false;  // a mark set by us, not a click

    void build_exported_menu();
    void build_gtk_menu();
    void start_bus();
    void register_with_watcher();
    void show_xembed(bool show);
    void icon_event(TrayIconEvent::Kind kind, TrayIconEvent::Button button, TrayIconEvent::State state) {
        if (config.on_icon_event) config.on_icon_event(TrayIconEvent{kind, button, state});
    }
    void menu_event(const std::string& id) {
        if (config.on_menu_event) config.on_menu_event(id);
    }
    Item* find(const std::string& id) {
        for (auto& item : items)
            if (item->entry.kind != MenuEntry::Kind::separator && item->entry.id == id) return item.get();
        return nullptr;
    }

    // D-Bus object callbacks.
    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
        // Answer first: the handler may take a while (the window shows).
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (g_strcmp0(method, "Activate") == 0)
            static_cast<Impl*>(self)->icon_event(TrayIconEvent::Kind::click, TrayIconEvent::Button::left,
                                                 TrayIconEvent::State::up);
        // ContextMenu: the host opens the exported menu. SecondaryActivate and
        // Scroll mean nothing to this program.
    }
    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* property, GError** error, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::string p = property;
        if (p == "Category") return g_variant_new_string("ApplicationStatus");
        if (p == "Id") return g_variant_new_string(self->config.id.c_str());
        if (p == "Title") return g_variant_new_string(kProductName);
        if (p == "Status") return g_variant_new_string("Active");
        if (p == "WindowId") return g_variant_new_int32(0);
        if (p == "IconThemePath" || p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName")
            return g_variant_new_string("");
        if (p == "IconName") return g_variant_new_string(self->icon_name.c_str());
        if (p == "IconPixmap") return pixmaps_variant(self->pixbufs);
        if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return pixmaps_variant({});
        if (p == "ToolTip")
            return g_variant_new("(s@a(iiay)ss)", self->icon_name.c_str(), pixmaps_variant(self->pixbufs),
                                 self->config.tooltip.c_str(), "");
        if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (p == "Menu") return g_variant_new_object_path(kMenuPath);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
        return nullptr;
    }
};

void TrayIcon::Impl::build_exported_menu() {
    root.reset(dbusmenu_menuitem_new());
    for (auto& item : items) {
        DbusmenuMenuitem* mi = dbusmenu_menuitem_new();
        const MenuEntry& e = item->entry;
        if (e.kind == MenuEntry::Kind::separator) {
            dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
        } else {
            dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, e.text.c_str());
            dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, e.enabled);
            if (e.kind == MenuEntry::Kind::check) {
                dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
                dbusmenu_menuitem_property_set_int(mi, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                                   e.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                             : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
            }
            item->activated =
                signal_handler(mi, g_signal_connect(mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                                                    G_CALLBACK(+[](DbusmenuMenuitem*, guint, gpointer data) {
                                                        auto* it = static_cast<Item*>(data);
                                                        it->owner->menu_event(it->entry.id);
                                                    }),
                                                    item.get()));
        }
        dbusmenu_menuitem_child_append(root.get(), mi);
        item->exported.reset(mi);
    }
    server.reset(dbusmenu_server_new(kMenuPath));
    dbusmenu_server_set_root(server.get(), root.get());
}

void TrayIcon::Impl::build_gtk_menu() {
    menu.reset(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
    for (auto& item : items) {
        const MenuEntry& e = item->entry;
        GtkWidget* w = nullptr;
        if (e.kind == MenuEntry::Kind::separator) {
            w = gtk_separator_menu_item_new();
        } else if (e.kind == MenuEntry::Kind::check) {
            w = gtk_check_menu_item_new_with_label(e.text.c_str());
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), e.checked);
        } else {
            w = gtk_menu_item_new_with_label(e.text.c_str());
        }
        gtk_widget_set_sensitive(w, e.enabled);
        if (e.kind != MenuEntry::Kind::separator) {
            item->widget_activated = signal_handler(
                w, g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer data) {
                                        auto* it = static_cast<Item*>(data);
                                        Impl* self = it->owner;
                                        if (self->setting_mark) return;
                                        if (it->entry.kind == MenuEntry::Kind::check) {
                                            // GTK flips the mark on a click; the program decides it.
                                            self->setting_mark = true;
                                            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(mi), it->entry.checked);
                                            self->setting_mark = false;
                                        }
                                        self->menu_event(it->entry.id);
                                    }),
                                    item.get()));
        }
        gtk_widget_show(w);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu.get()), w);
        item->widget = w;
    }
}

void TrayIcon::Impl::register_with_watcher() {
    if (!bus || !watcher_present || service.empty()) return;
    // No reply is awaited: a watcher that refuses leaves the XEmbed icon off
    // just the same, and the next watcher gets a new registration.
    g_dbus_connection_call(bus.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", service.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                           nullptr, nullptr);
}

void TrayIcon::Impl::show_xembed(bool show) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (!status_icon) {
        if (!show) return;
        GdkPixbuf* largest = nullptr;
        for (const auto& pb : pixbufs)
            if (!largest || gdk_pixbuf_get_width(pb.get()) > gdk_pixbuf_get_width(largest)) largest = pb.get();
        status_icon.reset(largest ? gtk_status_icon_new_from_pixbuf(largest)
                                  : gtk_status_icon_new_from_icon_name(icon_name.c_str()));
        GtkStatusIcon* icon = status_icon.get();
        gtk_status_icon_set_tooltip_text(icon, config.tooltip.c_str());
        gtk_status_icon_set_title(icon, kProductName);
        gtk_status_icon_set_name(icon, config.id.c_str());
        auto button = +[](GtkStatusIcon*, GdkEventButton* ev, gpointer data) -> gboolean {
            using E = TrayIconEvent;
            E::Button b = ev->button == 1 ? E::Button::left : ev->button == 3 ? E::Button::right : E::Button::middle;
            if (ev->button != 1 && ev->button != 2 && ev->button != 3) return FALSE;
            E::Kind kind = ev->type == GDK_2BUTTON_PRESS ? E::Kind::double_click : E::Kind::click;
            if (ev->type == GDK_3BUTTON_PRESS) return FALSE;
            E::State state = ev->type == GDK_BUTTON_RELEASE ? E::State::up : E::State::down;
            static_cast<Impl*>(data)->icon_event(kind, b, state);
            return FALSE;  // the right button goes on to popup-menu
        };
        auto popup = +[](GtkStatusIcon*, guint, guint, gpointer data) {
            auto* self = static_cast<Impl*>(data);
            gtk_menu_popup_at_pointer(GTK_MENU(self->menu.get()), nullptr);
        };
        status_icon_handlers.push_back(
            signal_handler(icon, g_signal_connect(icon, "button-press-event", G_CALLBACK(button), this)));
        status_icon_handlers.push_back(
            signal_handler(icon, g_signal_connect(icon, "button-release-event", G_CALLBACK(button), this)));
        status_icon_handlers.push_back(
            signal_handler(icon, g_signal_connect(icon, "popup-menu", G_CALLBACK(popup), this)));
    }
    gtk_status_icon_set_visible(status_icon.get(), show);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

void TrayIcon::Impl::start_bus() {
    g_autoptr(GError) error = nullptr;
    bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!bus) {
        show_xembed(true);
        return;
    }
    node.reset(g_dbus_node_info_new_for_xml(kItemXml, nullptr));
    static const GDBusInterfaceVTable vtable = {&Impl::on_method, &Impl::on_get_property, nullptr, {}};
    object = dbus_object(bus.get(), g_dbus_connection_register_object(bus.get(), kItemPath, node->interfaces[0],
                                                                      &vtable, this, nullptr, &error));
    build_exported_menu();

    name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++g_item_count);
    own = bus_name_own(g_bus_own_name_on_connection(
        bus.get(), name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        +[](GDBusConnection*, const gchar*, gpointer data) {
            auto* self = static_cast<Impl*>(data);
            self->service = self->name;
            self->register_with_watcher();
        },
        +[](GDBusConnection* c, const gchar*, gpointer data) {
            // Refused (or the bus went away): hosts also accept the unique name.
            auto* self = static_cast<Impl*>(data);
            if (!c || g_dbus_connection_is_closed(c)) return;
            if (self->service.empty()) {
                self->service = g_dbus_connection_get_unique_name(c);
                self->register_with_watcher();
            }
        },
        this, nullptr));
    watch = bus_name_watch(g_bus_watch_name_on_connection(
        bus.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            auto* self = static_cast<Impl*>(data);
            self->watcher_present = true;
            self->show_xembed(false);
            self->register_with_watcher();
        },
        +[](GDBusConnection*, const gchar*, gpointer data) {
            auto* self = static_cast<Impl*>(data);
            self->watcher_present = false;
            self->show_xembed(true);
        },
        this, nullptr));
}

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
TrayIcon::~TrayIcon() = default;

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(TrayIconConfig config, const TrayIconImages& images) {
    assert_main_thread("TrayIcon::create");
    std::set<std::string> ids;
    for (const MenuEntry& e : config.menu) {
        if (e.kind == MenuEntry::Kind::separator) continue;
        if (e.id.empty()) return Error{"a tray menu item has no id"};
        if (!ids.insert(e.id).second) return Error{"two tray menu items have the id " + e.id};
    }
    auto impl = std::make_unique<Impl>();
    impl->config = std::move(config);
    for (GdkPixbuf* pb : images.pixbufs)
        if (pb) impl->pixbufs.emplace_back(GDK_PIXBUF(g_object_ref(pb)));
    impl->icon_name = images.icon_name;
    for (const MenuEntry& e : impl->config.menu) {
        auto item = std::make_unique<Impl::Item>();
        item->entry = e;
        item->owner = impl.get();
        impl->items.push_back(std::move(item));
    }
    impl->build_gtk_menu();
    impl->start_bus();
    return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

VoidResult TrayIcon::set_item_text(const std::string& id, const std::string& text) {
    assert_main_thread("TrayIcon::set_item_text");
    Impl::Item* item = impl_->find(id);
    if (!item) return Error{"no tray menu item " + id};
    item->entry.text = text;
    if (item->exported)
        dbusmenu_menuitem_property_set(item->exported.get(), DBUSMENU_MENUITEM_PROP_LABEL, text.c_str());
    if (item->widget) gtk_menu_item_set_label(GTK_MENU_ITEM(item->widget), text.c_str());
    return ok_result();
}

VoidResult TrayIcon::set_item_checked(const std::string& id, bool checked) {
    assert_main_thread("TrayIcon::set_item_checked");
    Impl::Item* item = impl_->find(id);
    if (!item || item->entry.kind != MenuEntry::Kind::check) return Error{"no tray check item " + id};
    item->entry.checked = checked;
    if (item->exported)
        dbusmenu_menuitem_property_set_int(item->exported.get(), DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                           checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                   : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
    if (item->widget) {
        impl_->setting_mark = true;
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item->widget), checked);
        impl_->setting_mark = false;
    }
    return ok_result();
}

// Still empty just after create: the value appears once the main loop has delivered the answer to
// the name request.
std::string TrayIcon::bus_name() const { return impl_->service; }

bool TrayIcon::xembed_visible() const {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return impl_->status_icon && gtk_status_icon_get_visible(impl_->status_icon.get());
    G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace nalvo::platform
