// Counting an open from the search window: `opens` plus one and `last_opened`
// set, in the database (through the name index's reading connection) and in
// the loaded entry, so that the recent list reflects it before the next reload.
#pragma once

#include <cstdint>

#include "search/name_index.h"

namespace nalvo {

// The caller holds the name-index lock. A failing statement is dropped; the
// in-memory entry is updated all the same. An unknown id changes nothing.
void record_open(NameIndex& index, std::int64_t id, double now);

}  // namespace nalvo
