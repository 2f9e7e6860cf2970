// Program start: the background flag of the command line, what a second
// launch does, which exit requests of the run loop go through, and the setup
// step that runs once when the loop starts.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "state/app_handle.h"

namespace nalvo {

// True when one of args (the program path first) is exactly "--background".
bool background_flag(const std::vector<std::string>& args);

// A second copy of the program started: show the search window, whatever its
// arguments. Main thread.
void on_second_instance(const AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

// An exit request without a code (one the shell raises on its own) is refused,
// so the program stays in the tray; one with a code goes through. Main thread.
void on_run_event(const AppHandle& app, RunEvent& event);

// Starts the update thread (it runs to the end of the process, unless the
// build makes no update checks); an error when it cannot be started.
using StartUpdateThread = std::function<VoidResult(const AppHandle&)>;

// The setup step, once, on the main thread when the run loop starts: the tray
// menu and icon (an error of theirs is returned), the hot key (a failure
// becomes the status record's hotkey_problem, whenever the desktop answers),
// index start, the first show of the search window unless background, then
// the update thread (an error when it cannot be started).
VoidResult setup_app(const AppHandle& app, const Hotkey& hotkey, bool background,
                     const StartUpdateThread& start_update_thread);

}  // namespace nalvo
