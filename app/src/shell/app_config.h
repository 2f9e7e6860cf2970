// The application's build-time configuration: product name, version,
// identifier, authors, its windows, the page's content-security policy and the
// page assets, which the window shell reads when the application is built.
#pragma once

#include <string>
#include <vector>

namespace nalvo::shell {

struct WindowConfig {
    std::string label;
    std::string page;   // a path of the page assets, e.g. "index.html"
    std::string title;
    int width = 800;    // inner size, logical pixels
    int height = 600;
    bool centred = true;
    bool resizable = true;
    bool decorations = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool visible = true;      // when created
    bool focus = true;        // takes the focus when shown
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;   // the single-instance guard's key (a D-Bus name)
    std::string authors;
    std::vector<WindowConfig> windows;
    std::string content_security_policy;
    std::string icon_name;    // the icon theme name of the application's icons
};

// The program's own configuration.
AppConfig default_app_config();

// The single-instance guard's key.
inline constexpr const char* kAppIdentifier = "com.korvanti.Nalvo";

}  // namespace nalvo::shell
