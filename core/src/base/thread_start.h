// Starting threads without exceptions, and naming them. std::thread's
// constructor throws std::system_error when the system gives no more threads;
// every caller here has a way on without the new thread (fewer helpers, the
// work on its own thread, a status that says so), so the failure comes back as
// a value.
#pragma once

#include <pthread.h>

#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/result.h"

namespace nalvo {

// A std::jthread running fn (which may take a std::stop_token first, as
// std::jthread passes one), or "cannot start a thread: " and the system's
// reason when none could be started. The thread is joined when the returned
// object goes.
template <typename F>
Result<std::jthread> start_thread(F&& fn) {
    try {
        return std::jthread(std::forward<F>(fn));
    } catch (const std::system_error& e) {
        return Error{std::string("cannot start a thread: ") + e.what()};
    }
}

// Runs fn on a detached thread, or says "cannot start " what ": " and the
// system's reason when none could be started; then fn has not run and will
// not.
template <typename F>
VoidResult start_detached(F&& fn, std::string_view what = "a thread") {
    try {
        std::thread(std::forward<F>(fn)).detach();
        return ok_result();
    } catch (const std::system_error& e) {
        return Error{"cannot start " + std::string(what) + ": " + e.what()};
    }
}

// Names the calling thread as the system shows it (at most 15 bytes on Linux;
// a longer name is cut).
inline void set_current_thread_name(const std::string& name) {
    (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace nalvo
