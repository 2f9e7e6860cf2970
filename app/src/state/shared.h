// The application's one run-time state object. Each part sits behind a lock of
// its own and is reached only through that lock; no code holds two of them at
// once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "state/app_handle.h"
#include "state/index_msg.h"
#include "state/status.h"
#include "platform/fs_watcher.h"
#include "search/name_index.h"

namespace nalvo {

// A value behind its own mutex: lock() gives access for the guard's lifetime.
template <typename T>
class Guarded {
public:
    class Ref {
    public:
        T& operator*() { return *value_; }
        T* operator->() { return value_; }

    private:
        friend class Guarded;
        Ref(std::mutex& m, T& v) : lock_(m), value_(&v) {}
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Ref lock() { return Ref(mutex_, value_); }

private:
    std::mutex mutex_;
    T value_{};
};

struct Shared {
    // The number of the latest "search" call (next_search_call); a search with
    // a lower number has been overtaken. A counter, not a locked part.
    std::atomic<std::uint64_t> latest_search{0};
    Guarded<Status> status;
    Guarded<std::optional<MenuItemHandle>> status_item;  // the tray menu's status line
    Guarded<std::optional<NameIndex>> name_index;        // also guards its reading connection
    Guarded<std::optional<IndexSender>> command_sender;
    Guarded<std::unique_ptr<platform::FsWatcher>> watcher;  // kept only to keep its watches
};

}  // namespace nalvo
