// Name indexes made in memory for the search tests, without a database.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "search/name_index.h"

namespace nalvo::testing {

struct EntryRow {
    std::int64_t id;
    std::string path;
    std::string name;
    bool is_dir = false;
    double mtime = 0.0;
    std::int64_t opens = 0;
    double last_opened = 0.0;
};

inline void fill_index(NameIndex& index, const std::vector<EntryRow>& rows) {
    NameIndexBuilder builder(*index.arena);
    std::vector<std::int64_t> ids;
    index.entries.clear();
    for (const auto& s : rows) {
        index.entries.push_back(
            builder.make(s.id, s.path, s.name, s.is_dir, s.mtime, s.opens, s.last_opened, index.base_depth));
        ids.push_back(s.id);
    }
    index.id_to_pos = IdMap::build(ids);
}

// Entries named by their names alone, with ids 1, 2, … in order.
inline void fill_index_with_names(NameIndex& index, const std::vector<std::string>& names) {
    std::vector<EntryRow> rows;
    for (std::size_t i = 0; i < names.size(); ++i)
        rows.push_back({static_cast<std::int64_t>(i + 1), "/home/ann/Documents/" + names[i], names[i]});
    fill_index(index, rows);
}

}  // namespace nalvo::testing
