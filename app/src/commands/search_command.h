// The "search" command: the best files and folders for a query (at most 60),
// or the 30 files most recently modified or opened for an empty query, with
// the typo correction of unmatched content words from the full-text
// vocabulary, as the JSON reply that the search page renders.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/name_index.h"
#include "search/search_stop.h"
#include "state/app_handle.h"

namespace nalvo {

inline constexpr std::size_t kResultLimit = 60;      // rows of a query's reply
inline constexpr std::size_t kRecentLimit = 30;      // rows of an empty query's reply
inline constexpr std::size_t kCorrectionMaxNames = 2;  // correct only when at most this many names match
inline constexpr std::string_view kHomeFolderText = "Home folder";

// One result of the reply.
struct ResultRow {
    std::int64_t id = 0;
    std::string name;
    std::string path;
    std::string folder;  // folder_text of the path
    std::string ext;     // lower_extension of the name
    bool is_dir = false;
    double mtime = 0.0;
    std::optional<std::string> snippet;  // content matches only
};

struct SearchReply {
    std::vector<ResultRow> results;
    std::optional<std::string> correction;  // the corrected words, when some word was replaced
    double elapsed_ms = 0.0;
};

// The reply's JSON text: {"results":[{"id",...,"snippet"}...],"correction",
// "elapsed_ms"} with every key present in that order, absent values as null.
std::string search_reply_to_json(const SearchReply& reply);

// How long searches keep what they read with for the next search: the maps of
// the index file, the helper connections, the threads and the heap's free
// memory. The idle task of the task pool gives them back after this long
// without a search (release_search_memory).
inline constexpr std::chrono::milliseconds kSearchMemoryKept{3000};

// Gives back what searches keep for the next one (release_read_memory on the
// name index's connection, then the heap's free memory). Takes the name-index
// lock; runs on a worker thread.
void release_search_memory(const AppHandle& app);

// The number of a new "search" call: each call gets a higher one than the
// calls before it (the counter is Shared::latest_search). Any thread.
std::uint64_t next_search_call(const AppHandle& app);

// Runs on a worker thread; holds the name-index lock for the whole search.
// With no name index open: no results, no correction and elapsed_ms 0. With a
// call number (next_search_call), the search is overtaken once a later call
// has been numbered: it stops at its next step, or before it starts when the
// later call came while it waited for the lock, and replies with no results,
// no correction and the time it ran. Without one it always runs to the end.
std::string search_command(const AppHandle& app, std::string_view q, std::optional<std::uint64_t> call = {});

// The search itself on a locked index: the query trimmed and lower-cased; the
// recent list when it is empty, else name and content matches (corrected when
// nothing matched the content and at most two names), merged, scored, the
// best 60 in the result order; elapsed_ms covers these steps, not the rows.
// The content query runs on a thread of its own while the names are matched,
// its ranking split over helper connections on one read snapshot, and the
// snippets are built afterwards for the rows kept only; the reply is the one
// that the single joined statement and one stable sort of every candidate give.
// Once stop is requested the search stops at its next step and the reply has
// no results and no correction (elapsed_ms: the time it ran).
// The caller holds the name-index lock for the whole call.
SearchReply search_index(const NameIndex& index, std::string_view q, const SearchStop& stop = {});

// The containing folder of path as shown to the user: relative to the profile
// folder (read anew on every call), "Home folder" for the profile folder
// itself, the full parent path elsewhere.
std::string folder_text(std::string_view path);
// The same with the profile folder given (nothing: it cannot be had).
std::string folder_text_in(std::string_view path, const std::optional<std::string>& profile);

// The lower-case extension of a file's name without its dot; empty for a
// folder, a name without a dot, or one whose only dot is its first character.
std::string lower_extension(std::string_view name, bool is_dir);

}  // namespace nalvo
