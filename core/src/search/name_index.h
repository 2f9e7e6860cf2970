// The in-memory name index: one NameEntry (search/name_entry.h) per row of
// `files`, the texts they point into, the map from file id to entry position,
// and the reading connection; and its load from the database.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/page_memory.h"
#include "db/sqlite.h"
#include "search/id_map.h"
#include "search/name_entry.h"
#include "search/text_arena.h"

namespace nalvo {

// The entries of a name index.
using NameEntryList = std::vector<NameEntry, PageAllocator<NameEntry>>;

struct NameIndex {
    NameEntryList entries;
    db::Conn conn;
    IdMap id_to_pos;
    std::uint64_t base_depth = 0;
    std::unique_ptr<TextArena> arena = std::make_unique<TextArena>();  // the entries' texts
    std::vector<std::unique_ptr<TextArena>> more_arenas;              // filled by parallel loads

    NameIndex() = default;
    NameIndex(NameIndex&&) = default;
    NameIndex& operator=(NameIndex&&) = default;
    NameIndex(const NameIndex&) = delete;
    NameIndex& operator=(const NameIndex&) = delete;

    const NameEntry* find(std::int64_t id) const {
        const auto p = id_to_pos.find(id);
        return p ? &entries[*p] : nullptr;
    }
    NameEntry* find(std::int64_t id) {
        const auto p = id_to_pos.find(id);
        return p ? &entries[*p] : nullptr;
    }
};

// Replaces entries and id_to_pos with the rows of `files` read through conn
// (conn and base_depth stay). Reports nothing: a statement that cannot be
// prepared empties the index, an unreadable row is left out, a failing step
// keeps the rows read before it. A large table is read by id ranges through up
// to `parts` connections on one snapshot (search/read_snapshot.h) at once,
// with the same entries in the same order as one statement gives. Afterwards
// the maps of the file and the helper connections are let go
// (release_read_memory) and the heap's free memory goes back to the system.
// The caller holds the name-index lock (conn is used by no other thread
// meanwhile).
void load_name_index(NameIndex& index, unsigned parts);
void load_name_index(NameIndex& index);  // parts: default_read_parts()

}  // namespace nalvo
