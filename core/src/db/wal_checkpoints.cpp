#include "db/wal_checkpoints.h"

#include <utility>

#include "base/thread_start.h"

namespace nalvo::db {

std::unique_ptr<BackgroundCheckpoints> BackgroundCheckpoints::attach(sqlite3* writer) {
    // An in-memory or temporary database has an empty file name.
    const char* file = writer ? sqlite3_db_filename(writer, "main") : nullptr;
    if (!file || !*file) return nullptr;

    // Only the thread uses this connection, hence no mutex. PASSIVE checkpoints
    // never call the busy handler; the short timeout serves the read below.
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(file, &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    Conn own(raw);
    if (rc != SQLITE_OK) return nullptr;
    sqlite3_busy_timeout(raw, 100);
    // A connection checkpoints nothing until it has read the database once:
    // that read is what opens its view of the log.
    if (!exec(raw, "PRAGMA schema_version").ok()) return nullptr;

    std::unique_ptr<BackgroundCheckpoints> self(new BackgroundCheckpoints(writer, std::move(own)));
    auto thread = start_thread([p = self.get()] { p->run(); });
    if (!thread) return nullptr;
    self->thread_ = std::move(*thread);
    // Replaces the auto-checkpoint hook, which shares the slot.
    sqlite3_wal_hook(writer, &BackgroundCheckpoints::on_commit, self.get());
    return self;
}

BackgroundCheckpoints::~BackgroundCheckpoints() {
    if (!thread_.joinable()) return;  // attach failed before the hook was set
    // No commit runs now, so once the slot is SQLite's again on_commit is not
    // called any more and no commit waits on done_.
    sqlite3_wal_autocheckpoint(writer_, kWakeFrames);
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    wake_.notify_one();
    // thread_ is joined as the last member goes, before the ones it uses.
}

int BackgroundCheckpoints::on_commit(void* self_ptr, sqlite3*, const char*, int frames) {
    if (frames < kWakeFrames) return SQLITE_OK;
    auto* self = static_cast<BackgroundCheckpoints*>(self_ptr);
    std::unique_lock lock(self->mu_);
    self->wanted_ = true;
    self->wake_.notify_one();
    if (frames >= kLimitFrames) {
        // Wait for a checkpoint that starts after this request, so that it
        // sees every frame committed so far. When it copied them all, the next
        // transaction of the writer restarts the log from its beginning; when
        // a reader kept it from that, the next commit asks again.
        const std::uint64_t mine = self->started_ + 1;
        self->done_.wait(lock, [&] { return self->finished_ >= mine; });
    }
    return SQLITE_OK;
}

void BackgroundCheckpoints::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || wanted_; });
        if (stop_) return;
        wanted_ = false;
        const std::uint64_t number = ++started_;
        lock.unlock();
        // A failed or partial checkpoint is dropped: the next wake-up retries.
        (void)sqlite3_wal_checkpoint_v2(own_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        lock.lock();
        finished_ = number;
        done_.notify_all();
    }
}

}  // namespace nalvo::db
