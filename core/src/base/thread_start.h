// Starting threads without exceptions. std::thread's constructor throws
// std::system_error when the system gives no more threads; every caller here
// has a way on without the new thread (fewer helpers, the work on its own
// thread, a status that says so), so the failure comes back as a value.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/result.h"

namespace nalvo {

// A std::jthread running fn (which may take a std::stop_token first, as
// std::jthread passes one), or, when none could be started, "cannot start "
// what ": " and the system's reason. The thread is joined when the returned
// object goes.
template <typename F>
Result<std::jthread> start_thread(F&& fn, std::string_view what = "a thread") {
    try {
        return std::jthread(std::forward<F>(fn));
    } catch (const std::system_error& e) {
        return Error{"cannot start " + std::string(what) + ": " + e.what()};
    }
}

// Runs fn on a detached thread; false when none could be started, and then fn
// has not run and will not.
template <typename F>
bool start_detached(F&& fn) {
    try {
        std::thread(std::forward<F>(fn)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace nalvo
