// "now" as the index stores times: seconds since 1970-01-01 UTC from the system
// clock, with the fraction; 0.0 for a clock set before 1970.
#pragma once

#include <chrono>

namespace nalvo {

inline double unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const double s = std::chrono::duration<double>(since).count();
    return s > 0.0 ? s : 0.0;
}

}  // namespace nalvo
