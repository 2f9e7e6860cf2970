// The recursive directory walker: lists a folder tree depth first, each folder
// before its contents, in the order the system lists each folder. Links below
// the start folder are never followed (a start folder that is itself a link
// is). Each entry is first offered to a filter with what the listing alone
// tells (its name and type), so rejected entries cost nothing further; an
// accepted entry gets one statx and is passed on with its metadata in the
// attribute model. A folder is entered after it was passed on. Errors (a folder
// that cannot be listed, an entry that vanished) are passed over. There is no
// depth limit: each folder is opened below the start folder's descriptor,
// following no link on the way, and one deeper than the longest path that the
// system takes in one call is opened a piece at a time (extract/path_open.h),
// so a walk holds a few descriptors per listing thread whatever the depth.
//
// Folders are listed and their entries statted ahead of the caller on up to
// eight threads of the walk's own, the earliest in walk order first, so the
// filter runs on those threads and may see the entries of a folder that the
// visit then keeps the walker out of; it must be safe to call from several
// threads at once. The visit runs on the calling thread, in walk order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "extract/file_meta.h"

namespace nalvo::platform {

struct ListedEntry {
    std::string_view name;
    // FILE_ATTRIBUTE_DIRECTORY for a folder; FILE_ATTRIBUTE_REPARSE_POINT (with
    // reparse_tag IO_REPARSE_TAG_SYMLINK) for a symbolic link; FILE_ATTRIBUTE_HIDDEN
    // for a name that begins with '.'.
    std::uint32_t attributes = 0;
    std::uint32_t reparse_tag = 0;
};

// Answers whether an entry is taken: false means it is neither statted, passed
// on nor entered.
using WalkFilter = std::function<bool(const ListedEntry&)>;
// Receives each taken entry's full path and metadata. The path is valid only
// during the call. Returns false to keep the walker out of a folder.
using WalkVisit = std::function<bool(const std::string& path, const FileMeta& meta)>;

// Walks everything below start (start itself is not passed on). Returns false
// when start itself cannot be listed.
bool walk_tree(const std::string& start, const WalkFilter& filter, const WalkVisit& visit);

// Opens and closes a listing of folder (following a link); true when it can be listed.
bool can_list_folder(const std::string& folder);

}  // namespace nalvo::platform
