// Carrying work to the main thread, which runs the GLib main loop: post (do it
// there later, in posting order), run (do it there and wait for the result).
// Called on the main thread itself, run does the work at once. Which thread
// is the main one is base/main_thread.h's.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>

#include "base/main_thread.h"

namespace nalvo::shell {

// Queues fn for the main loop; any thread.
void post_to_main(std::function<void()> fn);

// On the main thread runs fn at once, elsewhere posts it.
inline void post_or_run_on_main(std::function<void()> fn) {
    if (on_main_thread())
        fn();
    else
        post_to_main(std::move(fn));
}

// Runs fn on the main thread and returns its result; from another thread it
// waits until the main loop has run it. fn must not wait for the caller.
template <typename F>
auto run_on_main(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (on_main_thread()) return fn();
    std::mutex m;
    std::condition_variable done;
    bool finished = false;
    if constexpr (std::is_void_v<R>) {
        post_to_main([&] {
            fn();
            std::lock_guard lock(m);
            finished = true;
            done.notify_all();
        });
        std::unique_lock lock(m);
        done.wait(lock, [&] { return finished; });
    } else {
        std::optional<R> result;
        post_to_main([&] {
            R r = fn();
            std::lock_guard lock(m);
            result.emplace(std::move(r));
            finished = true;
            done.notify_all();
        });
        std::unique_lock lock(m);
        done.wait(lock, [&] { return finished; });
        return std::move(*result);
    }
}

}  // namespace nalvo::shell
