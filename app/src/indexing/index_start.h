// Index start: brings the index into service once. It opens the index
// database twice (the name index's reading connection and the indexer's
// writing one), loads the name index, chooses the roots (Desktop, Documents,
// Downloads), creates the indexer channel, marks the status started, watches
// the roots, asks for a first full scan and starts the "indexer" thread.
// After a failure, each later call tries the whole start again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "state/app_handle.h"

namespace nalvo {

// Runs on the main thread; returns at once after a successful start.
void start_indexing(const AppHandle& app);

// The per-user data folder ("Korvanti Nalvo" in the local application-data
// folder, else in the temporary folder), created when missing.
std::string user_data_dir();

// The index database file: "index.sqlite" in the data folder (not created here).
std::string index_db_path();

// The component count of the user's profile folder; 0 when it cannot be had.
std::uint64_t profile_base_depth();

// The roots: the Desktop, Documents and Downloads folders that exist as
// folders (links followed), in path order, without duplicates and without a
// folder that lies inside another.
std::vector<std::string> choose_roots();

// The ordering part of choose_roots on given folders: sorted component by
// component, equal paths once, paths inside another dropped.
std::vector<std::string> order_roots(std::vector<std::string> folders);

}  // namespace nalvo
