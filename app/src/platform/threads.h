// Thread naming: the name that the system shows for the calling thread (at
// most 15 bytes on Linux).
#pragma once

#include <string>

namespace nalvo::platform {

void set_current_thread_name(const std::string& name);

}  // namespace nalvo::platform
