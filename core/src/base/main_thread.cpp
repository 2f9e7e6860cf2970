/*
 * Compares the caller's thread id with one kept in an atomic, readable from any thread.
 */
#include "base/main_thread.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace nalvo {

namespace {
// The default id equals no running thread's, so on_main_thread is false until mark_main_thread
// runs.
std::atomic<std::thread::id> main_id{};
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

}  // namespace nalvo
