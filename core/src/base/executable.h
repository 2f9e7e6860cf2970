// The running executable's own path and folder, read from /proc/self/exe.
// After the program's folder has been replaced (an update), the link names
// the deleted file; callers that need the folder across that read it at start.
#pragma once

#include <optional>
#include <string>

namespace nalvo {

// The executable's absolute path; nullopt when the link cannot be read.
std::optional<std::string> executable_path();

// The folder that holds it (without a trailing slash); nullopt as above.
std::optional<std::string> executable_folder();

}  // namespace nalvo
