#include "platform/launcher.h"

#include <gio/gio.h>

#include "text/path.h"

namespace nalvo::platform {

namespace {

Error error_of(const GError* error, const char* fallback) {
    return Error{error && error->message ? error->message : fallback};
}

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";

// ShowItems([uri], "") on the file manager of the bus at address (empty: the
// session bus), waiting at most kRevealTimeoutMs for its answer.
VoidResult show_items(const std::string& address, const std::string& uri) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus =
        address.empty() ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)
                        : g_dbus_connection_new_for_address_sync(
                              address.c_str(),
                              static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                              nullptr, nullptr, &error);
    if (!bus) return error_of(error, "no session bus");

    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri.c_str());
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(bus, kFileManagerName, kFileManagerPath, kFileManagerName,
                                                            "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                                                            G_DBUS_CALL_FLAGS_NONE, kRevealTimeoutMs, nullptr, &error);
    if (!address.empty()) g_dbus_connection_close_sync(bus, nullptr, nullptr);
    if (!reply) return error_of(error, "the file manager did not answer");
    return ok_result();
}

}  // namespace

Result<std::string> file_uri(const std::string& path) {
    if (path.find('\0') != std::string::npos) return Error{"the path holds a NUL character"};
    g_autoptr(GError) error = nullptr;
    g_autofree gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) return error_of(error, "not an absolute path");
    return std::string(uri);
}

VoidResult launch_default_for_uri(const std::string& uri) {
    g_autoptr(GError) error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return ok_result();
    // GIO's answer when no application is registered for the file's type.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED)) return Error{std::string(kNoApplication)};
    return error_of(error, "no application could be started");
}

DesktopLauncher::DesktopLauncher(std::string bus_address, OpenUri open_uri)
    : bus_address_(std::move(bus_address)),
      open_uri_(open_uri ? std::move(open_uri) : OpenUri(launch_default_for_uri)) {}

VoidResult DesktopLauncher::open(const std::string& path) {
    auto uri = file_uri(path);
    if (!uri) return uri.error();
    auto opened = open_uri_(*uri);
    // Nothing on this desktop opens the file: it is shown in its folder, where
    // the user sees it and can choose a program for it.
    if (!opened && opened.error().text == kNoApplication) return reveal(path);
    return opened;
}

VoidResult DesktopLauncher::reveal(const std::string& path) {
    auto uri = file_uri(path);
    if (!uri) return uri.error();
    // Every failure leads to the fallback, a missing bus as much as a timeout, and its error text
    // is dropped.
    if (show_items(bus_address_, *uri)) return ok_result();
    // No file manager answered: open the containing folder instead.
    auto folder = file_uri(std::string(text::path_parent(path)));
    if (!folder) return folder.error();
    return open_uri_(*folder);
}

}  // namespace nalvo::platform
