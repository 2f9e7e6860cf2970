// The command dispatcher of the search page: the one handler that the window
// shell calls for every command of the page, with the command table, the
// strict argument rules and the small commands. "search" and "open_result"
// touch the index and run as tasks on the worker pool; the others run at once
// on the main thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "state/app_handle.h"

namespace nalvo {

// Called by the shell on the main thread. Returns false, touching nothing and
// leaving responder uncalled, for a name that is not exactly one of "search",
// "open_result", "reveal", "copy_path", "close_search", "status", "rebuild";
// then the shell rejects the call. Otherwise the call is answered through
// responder: at once for the commands of the main thread, from the task for
// the other two. A missing or wrongly typed argument rejects the call with a
// text that names the argument and the command, and the command does not run.
bool dispatch_ui_command(const AppHandle& app, std::string_view name, std::string_view args_json,
                         Responder responder);

// Opens path with its default application (a failure is dropped), counts the
// open of id in the database and the name index when an index is open, and
// hides the search window. Runs on a worker thread.
void open_result_command(const AppHandle& app, std::int64_t id, const std::string& path);

// The JSON text of a copy of the status record.
Result<std::string> status_command(const AppHandle& app);

}  // namespace nalvo
