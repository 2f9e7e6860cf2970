#include "shell/main_thread.h"

#include <glib.h>

namespace nalvo::shell {

namespace {
gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

void post_to_main(std::function<void()> fn) {
    // Always queued, never run on the calling thread (g_main_context_invoke
    // would run it here while the loop does not hold the context).
    g_autoptr(GSource) source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted, new std::function<void()>(std::move(fn)), free_posted);
    g_source_attach(source, nullptr);
}

}  // namespace nalvo::shell
