// The files of the program folder that the program needs to start, and the
// test that a folder holds each of them as a file of its kind for this
// machine. The one list of them: the executable's --version checks its own
// folder with it (and so does the release script, through --version), and the
// updater checks an unpacked release with it before it puts it in place.
// Needs nothing but the C library (the executable links GIO alone). Pure
// reads of the file system; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace nalvo::updates {

enum class ProgramFileKind {
    executable,  // started as a program: an ELF executable for this machine, or a "#!" script
    module,      // loaded by the executable: an ELF shared object for this machine
};

struct ProgramFile {
    std::string_view name;
    ProgramFileKind kind;
};

// The executable that a start, a restart and --version run.
inline constexpr std::string_view kProgramExecutable = "korvanti-nalvo";
// The program proper, which the executable loads once it holds the
// single-instance guard; it names its version by kModuleVersionSymbol.
inline constexpr std::string_view kProgramModule = "libnalvo-desktop.so";
inline constexpr const char* kModuleVersionSymbol = "nalvo_desktop_version";

inline constexpr ProgramFile kProgramFiles[] = {
    {kProgramExecutable, ProgramFileKind::executable},
    {kProgramModule, ProgramFileKind::module},
    {"nalvo-pdf-helper", ProgramFileKind::executable},
};

// Succeeds when folder holds every file of kProgramFiles as a regular file
// (a symbolic link to one counts) of its kind; an executable must also have
// its owner's execute bit. "For this machine": the ELF class, byte order and
// machine of the running process's own executable. The error names the first
// file that fails and why.
VoidResult check_program_files(const std::string& folder);

}  // namespace nalvo::updates
