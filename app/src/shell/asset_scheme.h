// The page assets embedded in the program (a compressed GResource: the page,
// its bridge script, the application's icons) and the nalvo:// scheme that
// serves the page's files with the content-security policy as a response
// header. A file that is not a plain asset name of a served type is answered
// 404.
//
// Main thread only.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

namespace nalvo::shell {

// The address of the shell's own pages; a page's path follows it.
inline constexpr const char* kOrigin = "nalvo://localhost/";

// Makes the embedded assets known to GLib; once per process, later calls do
// nothing.
void register_assets();

// Whether the bridge script and the page are in the program.
bool assets_present();

// The text of the bridge script (empty when it is missing).
std::string bridge_script();

// The application's icons that are in the program, smallest first; the
// caller owns the references.
std::vector<GdkPixbuf*> load_app_icons();

// Whether uri is one of the shell's own pages.
bool is_own_uri(const char* uri);

// Serves the scheme in context with the policy; *content_security_policy must
// stay alive as long as the context.
void register_asset_scheme(WebKitWebContext* context, const std::string* content_security_policy);

}  // namespace nalvo::shell
