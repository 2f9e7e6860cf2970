// The executable's --version: it shows that the program folder is a whole
// program of one version and prints that version, without touching the
// index, the display or the single-instance name. The updater and the release
// script run it to check a release before they use it. Part of the
// executable, which links GIO alone.
#pragma once

#include <string>

namespace nalvo::shell {

// True when one of the arguments (argv[0] excluded) is exactly "--version".
bool asks_for_version(int argc, char** argv);

// Main thread, first thing. Checks that folder (the executable's own) holds
// every file the program needs (updates/program_files.h), loads the program
// module from it and asks it for its version, which must be the executable's
// own. Then prints the version and a line break on standard output and
// returns 0; else prints why on standard error and returns 1.
int print_version(const std::string& folder);

}  // namespace nalvo::shell
