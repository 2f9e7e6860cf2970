/*
 * Looks up the resources embedded in the program and answers WebKit's requests for the page from
 * them. register_assets has to run before any lookup, since each read goes through GLib's global
 * resource table. The scheme handler reaches only names below the page root; the bridge script and
 * the icons lie under other roots and are read by their own functions. The policy string is
 * borrowed from the caller and read again at each request.
 */
#include "shell/asset_scheme.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <cstring>
#include <string_view>

// The resource bundle that the build embeds (glib-compile-resources).
extern "C" void nalvo_register_resource(void);

namespace nalvo::shell {

namespace {

constexpr const char* kScheme = "nalvo";
constexpr const char* kAssetRoot = "/com/korvanti/nalvo/ui/";
constexpr const char* kBridgeScript = "/com/korvanti/nalvo/shell/bridge.js";
constexpr const char* kIconRoot = "/com/korvanti/nalvo/icons/";

// The MIME type of an asset by its extension; empty for one that is not served.
std::string mime_type_of(std::string_view path) {
    struct Kind {
        const char* ext;
        const char* type;
    };
    // A type that is missing here is not served at all, even when the file is embedded:
    // serve_asset looks up nothing for an empty type and answers 404. A new kind of asset
    // therefore needs its entry here.
    static constexpr Kind kinds[] = {
        {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},
        {".png", "image/png"},  {".svg", "image/svg+xml"},
    };
    for (const auto& k : kinds) {
        const std::size_t n = std::strlen(k.ext);
        if (path.size() > n && path.substr(path.size() - n) == k.ext) return k.type;
    }
    return {};
}

GBytes* lookup_resource(const std::string& path) {
    return g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
}

// Copies the bytes, because the reference to the resource ends with this call. A missing resource
// gives an empty string, which is what assets_present tests for.
std::string resource_text(const char* path) {
    g_autoptr(GBytes) bytes = lookup_resource(path);
    if (!bytes) return {};
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    return std::string(data, size);
}

// Serves the page assets of the nalvo:// scheme, with the page's policy.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    const auto* content_security_policy = static_cast<const std::string*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
    if (path.empty() || path == "/") path = "/index.html";
    g_autoptr(GBytes) bytes = nullptr;
    std::string type;
    // Only plain asset names are looked up: no parent references, no other root.
    if (path.find("..") == std::string::npos && path.find("//") == std::string::npos) {
        type = mime_type_of(path);
        // The root already ends in a slash, so the path's leading one is dropped: "/index.html"
        // becomes "/com/korvanti/nalvo/ui/index.html".
        if (!type.empty()) bytes = lookup_resource(kAssetRoot + path.substr(1));
    }
    // From here on, null bytes mean not found. WebKit still needs a stream for the answer, so a
    // 404 gets an empty one with length 0.
    g_autoptr(GInputStream) stream = bytes ? g_memory_input_stream_new_from_bytes(bytes) : g_memory_input_stream_new();
    const gint64 length = bytes ? static_cast<gint64>(g_bytes_get_size(bytes)) : 0;
    g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, length);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Set before the branch, so the 404 answer carries the policy too. With nosniff the type given
    // below is binding, which is why every served extension needs a correct one.
    soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy->c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (bytes) {
        // The type alone (WebKit compares it whole); the texts are UTF-8.
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
        soup_message_headers_append(headers, "Content-Type",
                                    (type.starts_with("text/") ? type + "; charset=utf-8" : type).c_str());
        webkit_uri_scheme_response_set_status(response, 200, "OK");
    } else {
        webkit_uri_scheme_response_set_content_type(response, "text/plain; charset=utf-8");
        webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
}

}  // namespace

void register_assets() {
    // The static's initialiser runs once, on the first call, and that is what makes later calls do
    // nothing.
    static const bool registered = [] {
        nalvo_register_resource();
        return true;
    }();
    (void)registered;
}

bool assets_present() {
    return !resource_text(kBridgeScript).empty() &&
           !resource_text((std::string(kAssetRoot) + "index.html").c_str()).empty();
}

std::string bridge_script() { return resource_text(kBridgeScript); }

std::vector<GdkPixbuf*> load_app_icons() {
    std::vector<GdkPixbuf*> icons;
    for (const char* name : {"32x32.png", "128x128.png", "128x128@2x.png"}) {
        // An icon that cannot be loaded is left out, so the list may be shorter than the names or
        // empty.
        if (GdkPixbuf* p = gdk_pixbuf_new_from_resource((std::string(kIconRoot) + name).c_str(), nullptr))
            icons.push_back(p);
    }
    return icons;
}

bool is_own_uri(const char* uri) { return uri && g_str_has_prefix(uri, kOrigin); }

void register_asset_scheme(WebKitWebContext* context, const std::string* content_security_policy) {
    // The cast only fits the C signature: serve_asset reads the string as const. No destroy
    // function is given, so the string stays the caller's.
    webkit_web_context_register_uri_scheme(context, kScheme, serve_asset,
                                           const_cast<std::string*>(content_security_policy), nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), kScheme);
}

}  // namespace nalvo::shell
