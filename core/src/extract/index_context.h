// What the indexer thread writes with: the indexed roots, the writing
// connection to the index database, which only the indexer's work uses (the
// full scan reads the stored rows through it on a helper thread while it
// waits), and what runs that connection's checkpoints.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "db/wal_checkpoints.h"

namespace nalvo {

struct IndexContext {
    std::vector<std::string> roots;  // sorted, no duplicates, none inside another
    db::Conn conn;                   // the writing connection
    // The checkpoints of `conn` on a thread of their own; null when SQLite's
    // auto-checkpoint runs them. Declared after `conn`, so destroyed before it.
    std::unique_ptr<db::BackgroundCheckpoints> checkpoints{};
};

}  // namespace nalvo
