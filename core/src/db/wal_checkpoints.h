// Checkpoints of the index database's write-ahead log, run beside its writer.
// SQLite's own auto-checkpoint copies the log into the database file (with two
// fsyncs) inside the commit that passes 1000 frames, on the writing thread,
// which stalls a scan that commits every few hundred entries. BackgroundCheckpoints
// runs those checkpoints on a thread and a connection of its own instead, and
// keeps the log bounded: a writer that commits without pause never gives
// SQLite a moment to restart the log, so at kLimitFrames the committing thread
// waits for one checkpoint, after which its next transaction restarts the log.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "db/sqlite.h"

namespace nalvo::db {

// Runs the WAL checkpoints of one writing connection on a thread of its own.
class BackgroundCheckpoints {
public:
    // A commit that leaves the log this long wakes the thread (SQLite's own
    // auto-checkpoint threshold).
    static constexpr int kWakeFrames = 1000;
    // A commit that leaves the log this long waits for a checkpoint
    // (32 MB at the index database's 16 KB pages).
    static constexpr int kLimitFrames = 2048;

    // Takes over the checkpoints of `writer` (an open connection in WAL mode on
    // a file database). Returns null when it cannot (no file name, the
    // checkpointing connection cannot be opened, the thread cannot be
    // started); `writer` then keeps SQLite's own auto-checkpoint. `writer`
    // must outlive the object.
    static std::unique_ptr<BackgroundCheckpoints> attach(sqlite3* writer);

    // Gives `writer` back SQLite's auto-checkpoint (1000 frames), then stops
    // and joins the thread. Runs while no commit runs on `writer`, in practice
    // on the writer's own thread.
    ~BackgroundCheckpoints();

    BackgroundCheckpoints(const BackgroundCheckpoints&) = delete;
    BackgroundCheckpoints& operator=(const BackgroundCheckpoints&) = delete;

private:
    BackgroundCheckpoints(sqlite3* writer, Conn own) : writer_(writer), own_(std::move(own)) {}

    // The WAL hook of `writer`, called on the committing thread after each commit.
    static int on_commit(void* self, sqlite3* writer, const char* db_name, int frames);
    void run();

    sqlite3* writer_;
    Conn own_;  // used by the thread alone once it runs

    std::mutex mu_;
    std::condition_variable wake_;  // to the thread: a checkpoint is wanted, or stop
    std::condition_variable done_;  // to a waiting commit: a checkpoint finished
    bool wanted_ = false;           // a checkpoint was asked for and has not started yet
    bool stop_ = false;
    std::uint64_t started_ = 0;     // checkpoints started, numbered from 1
    std::uint64_t finished_ = 0;    // the number of the last one that finished

    // Declared last, so that it is joined before the members above go.
    std::jthread thread_;
};

}  // namespace nalvo::db
