// What the indexer thread writes with: the indexed roots and the writing
// connection to the index database, which no other thread uses.
#pragma once

#include <string>
#include <vector>

#include "db/sqlite.h"

namespace nalvo {

struct IndexContext {
    std::vector<std::string> roots;  // sorted, no duplicates, none inside another
    db::Conn conn;                   // the writing connection
};

}  // namespace nalvo
