#include "shell/app_config.h"

#include "platform/texts.h"
#include "state/version.h"

namespace nalvo::shell {

AppConfig default_app_config() {
    AppConfig c;
    c.product_name = kProductName;
    c.version = app_version();
    c.identifier = kAppIdentifier;
    c.authors = "Korvanti";
    c.icon_name = "korvanti-nalvo";
    // The page talks to the native side through script message handlers, which
    // need no connection, so it may connect nowhere.
    c.content_security_policy =
        "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; connect-src 'none'";
    WindowConfig search;
    search.label = "search";
    search.page = "index.html";
    search.title = kProductName;
    search.width = 760;
    search.height = 540;
    search.centred = true;
    search.resizable = false;
    search.decorations = false;
    search.always_on_top = true;
    search.skip_taskbar = true;
    search.visible = false;
    search.focus = true;
    c.windows.push_back(search);
    return c;
}

}  // namespace nalvo::shell
