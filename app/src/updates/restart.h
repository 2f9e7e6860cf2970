// The restart after an installed update. This process becomes the new
// executable (exec), so it keeps its process id: a terminal, or a service
// manager that started the program from the autostart entry, still has the
// program it started. What the old run had must not reach the new one: its
// child processes (the web view's processes, the PDF helper) are ended and
// reaped first, and every descriptor beyond standard input, output and error
// is closed by the exec. The single-instance name is the window shell's to
// give up before (shell.h). The new run finds a mark in its environment that
// says an update started it.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace nalvo::updates {

// The environment variable of the mark.
inline constexpr const char* kUpdateRestartVariable = "NALVO_STARTED_BY_UPDATE";

// Replaces this process with program_folder's executable, given args as its
// argument list (args[0] first, as this run had them) and this environment
// with the mark. Returns only when that fails; the children are ended then
// all the same. program_folder must be the one read at start
// (UpdaterSettings' program_folder): after a swap, /proc/self/exe names the
// removed old folder. Call it on the main thread after the event loop has
// ended and the shell has cleaned up; the other threads end with the exec.
// Every child process of this run is ended: programs opened for the user are
// started detached (GIO double-forks them), so they are none of them.
VoidResult restart_program(const std::string& program_folder, const std::vector<std::string>& args);

// Ends every child process of this process: SIGTERM, then SIGKILL to those
// left after a grace time; each is reaped, by whoever waits for it (GLib reaps
// the processes it started itself) or else here.
void end_child_processes();

// Whether an update's restart started this run; the mark is removed from the
// environment, so that nothing this run starts inherits it. Main thread, at
// start, before this run starts threads of its own.
bool take_update_restart_mark();

}  // namespace nalvo::updates
