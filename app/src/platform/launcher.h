// Starting things on the desktop for the search window's commands: opening a
// file or folder with the desktop's default application, and showing an item
// selected in its folder in the file manager. Nothing here goes through a
// shell: paths are handed over as URIs, never as command text.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nalvo::platform {

class Launcher {
public:
    virtual ~Launcher() = default;
    // Opens path with the desktop's default application for it (a folder in the
    // file manager); the application is started and not waited for. When the
    // desktop has no application for it, path is revealed instead.
    virtual VoidResult open(const std::string& path) = 0;
    // Shows path selected in its folder in the file manager; when no file
    // manager answers, opens the folder that contains it.
    virtual VoidResult reveal(const std::string& path) = 0;
};

// How long a reveal waits for the file manager's answer.
inline constexpr int kRevealTimeoutMs = 1500;

// The desktop's own launcher: GIO's default handler for a file URI, and the
// file manager's org.freedesktop.FileManager1.ShowItems over D-Bus.
class DesktopLauncher : public Launcher {
public:
    // Hands a URI to its default application.
    using OpenUri = std::function<VoidResult(const std::string& uri)>;

    // bus_address: the D-Bus address of the bus that reveal asks, empty for the
    // session bus. open_uri: how open and the reveal's fallback start the
    // default application (tests record the URIs instead).
    explicit DesktopLauncher(std::string bus_address = {}, OpenUri open_uri = {});

    VoidResult open(const std::string& path) override;
    VoidResult reveal(const std::string& path) override;

private:
    std::string bus_address_;
    OpenUri open_uri_;
};

// The file: URI of an absolute path (GLib's g_filename_to_uri, which escapes
// what a URI may not hold). A relative path or one holding a NUL is refused.
Result<std::string> file_uri(const std::string& path);

// The error of launch_default_for_uri (and of an OpenUri) when the desktop
// has no application for the type of file that the URI names.
inline constexpr std::string_view kNoApplication = "no application is registered for this type of file";

// Starts the default application for uri (g_app_info_launch_default_for_uri).
VoidResult launch_default_for_uri(const std::string& uri);

}  // namespace nalvo::platform
