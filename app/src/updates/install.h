// Installing a release package: the package is a tar archive (gzip-compressed
// or not) of the whole program folder, its entries relative to that folder.
// It is unpacked into a new folder beside the program folder and then swapped
// in by rename, so the program folder is at every moment either the old one
// or the new one, whole. A failure at any step leaves the old one as it was
// and removes what was unpacked.
//
// The unpacking refuses the whole package for an absolute path, a ".."
// component, a write through a link, a link whose target lies outside the
// folder, a device, FIFO or socket, a duplicate entry, more bytes or entries
// than the limits, and a package without the program's executable. Files keep
// their permission bits without setuid, setgid, sticky and group/other write.
//
// Any thread; one install at a time per program folder (the update thread's
// checks never overlap).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nalvo::updates {

// The executable inside the program folder that a restart starts.
inline constexpr std::string_view kProgramExecutable = "korvanti-nalvo";

struct UnpackLimits {
    std::uint64_t max_bytes = 1ull << 30;  // all files' contents together
    std::uint64_t max_entries = 20000;
};

// The folder that holds the running executable (from /proc/self/exe). Read it
// at start: once an update has replaced the folder, the link names a deleted file.
Result<std::string> running_program_folder();

// Succeeds when this process may create folders beside program_folder and
// rename program_folder (which must be a real folder, not a link).
VoidResult check_folder_writable(const std::string& program_folder);

// Unpacks archive into a new folder beside program_folder and returns that
// folder's path; on failure nothing of it is left. Folders that an earlier,
// interrupted install left beside program_folder are removed first.
Result<std::string> unpack_beside(std::string_view archive, const std::string& program_folder,
                                  const UnpackLimits& limits);

// Puts new_folder (made by unpack_beside) in the place of program_folder and
// removes the old folder. On failure program_folder is unchanged and
// new_folder is removed. One atomic exchange of the two names; where the file
// system has none, swap_by_moving_aside.
VoidResult swap_in(const std::string& new_folder, const std::string& program_folder);

// The same with two renames: program_folder is moved aside, new_folder moved
// in, and the old folder moved back when that fails. Between the two renames
// the name program_folder is briefly missing.
VoidResult swap_by_moving_aside(const std::string& new_folder, const std::string& program_folder);

// unpack_beside, then swap_in.
VoidResult install_package(std::string_view archive, const std::string& program_folder,
                           const UnpackLimits& limits);

// Replaces this process with program_folder's executable, given args as its
// argument list (args[0] first, as this run had them). Returns only when that
// fails. program_folder must be the one read at start (UpdaterSettings'
// program_folder): after a swap, /proc/self/exe names the removed old folder.
// Call it on the main thread after the event loop has ended and the shell has
// cleaned up; the new run then sets up its single-instance guard afresh in the
// same process.
VoidResult restart_program(const std::string& program_folder, const std::vector<std::string>& args);

}  // namespace nalvo::updates
