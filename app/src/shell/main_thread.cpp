#include "shell/main_thread.h"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace nalvo::shell {

namespace {
std::atomic<std::thread::id> main_id{};

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

void mark_main_thread() { main_id = std::this_thread::get_id(); }

bool on_main_thread() { return main_id.load() == std::this_thread::get_id(); }

void assert_main_thread(const char* entry_point) {
#ifdef NALVO_THREAD_CHECKS
    if (on_main_thread()) return;
    std::fprintf(stderr, "%s runs off the main thread\n", entry_point);
    std::abort();
#else
    (void)entry_point;
#endif
}

void post_to_main(std::function<void()> fn) {
    // Always queued, never run on the calling thread (g_main_context_invoke
    // would run it here while the loop does not hold the context).
    g_autoptr(GSource) source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted, new std::function<void()>(std::move(fn)), free_posted);
    g_source_attach(source, nullptr);
}

}  // namespace nalvo::shell
