#include "shell/command_bridge.h"

#include <atomic>
#include <cstdio>
#include <memory>

#include "platform/gui/glib_owned.h"
#include "shell/asset_scheme.h"
#include "shell/main_thread.h"
#include "shell/window.h"
#include "state/json_text.h"

namespace nalvo::shell {

namespace {

// One invoke of the page, answered once, on the main thread, from whichever
// thread answers. An invoke nobody answered is rejected when its last
// responder goes away.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::atomic<bool> answered{false};

    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() { answer(false, "the command gave no answer"); }

    // The first answer goes to the page; later ones are dropped.
    void answer(bool ok, std::string text) {
        if (answered.exchange(true)) return;
        WebKitScriptMessageReply* r = reply;
        JSCContext* c = context;
        // The references go on the main thread, with the answer.
        post_or_run_on_main([r, c, ok, text = std::move(text)] {
            // The context goes after the reply, which was made in it.
            g_autoptr(JSCContext) context = c;
            const platform::GOwned<WebKitScriptMessageReply, webkit_script_message_reply_unref> owned_reply(r);
            if (ok) {
                g_autoptr(JSCValue) value = jsc_value_new_string(context, text.c_str());
                webkit_script_message_reply_return_value(r, value);
            } else {
                webkit_script_message_reply_return_error_message(r, text.c_str());
            }
        });
    }
};

std::string property_text(JSCValue* object, const char* name) {
    g_autoptr(JSCValue) v = jsc_value_object_get_property(object, name);
    std::string text;
    if (v && jsc_value_is_string(v)) {
        g_autofree char* s = jsc_value_to_string(v);
        text = s ? s : "";
    }
    return text;
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    // Only the shell's own pages reach the commands.
    if (!is_own_uri(webkit_web_view_get_uri(w->view)) || !jsc_value_is_object(message)) {
        pending->answer(false, "refused");
        return TRUE;
    }
    const std::string name = property_text(message, "command");
    const std::string args = property_text(message, "args");
    Responder responder{[pending](std::string json) { pending->answer(true, std::move(json)); },
                        [pending](std::string error) { pending->answer(false, std::move(error)); }};
    const bool handled = w->owner->run_command(name, args, responder);
    if (!handled) {
        std::string text = "unknown command ";
        append_json_string(text, name);
        pending->answer(false, std::move(text));
    }
    return TRUE;
}

void on_page_log(WebKitUserContentManager*, JSCValue* message, gpointer data) {
    auto* w = static_cast<Window*>(data);
    g_autofree char* text = jsc_value_to_string(message);
    std::fprintf(stderr, "Nalvo page \"%s\": %s\n", w->config.label.c_str(), text ? text : "");
}

}  // namespace

void install_bridge(Window* w) {
    const std::string bridge = bridge_script();
    // Every top frame gets it: the view never leaves the shell's scheme, and the
    // commands check the page's address themselves.
    g_autoptr(WebKitUserScript) script =
        webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, script);
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "nalvo", nullptr);
    webkit_user_content_manager_register_script_message_handler(w->content, "nalvoLog");
    webkit_user_content_manager_register_script_message_handler(w->content, "nalvoDrag");
}

void connect_bridge(Window* w) {
    g_signal_connect(w->content, "script-message-with-reply-received::nalvo", G_CALLBACK(on_invoke), w);
    g_signal_connect(w->content, "script-message-received::nalvoLog", G_CALLBACK(on_page_log), w);
}

std::string event_script(std::string_view event, std::string_view payload_json) {
    std::string script = "window.__NALVO__&&window.__NALVO__.__emit(";
    append_json_string(script, event);
    script += ',';
    script += payload_json.empty() ? std::string_view("null") : payload_json;
    script += ')';
    return script;
}

}  // namespace nalvo::shell
