// HTTPS downloads with libcurl, into memory or into a file: https only, also
// for every redirect; the server's certificate and host name are checked;
// connect, stall and total time-outs; a size cap. Any thread; each call uses
// its own connection and keeps nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nalvo::updates {

struct FetchLimits {
    std::size_t max_bytes = 0;             // a larger body is a failure
    std::chrono::seconds connect_timeout{30};
    std::chrono::seconds stall_timeout{60};  // this long without a byte is a failure
    std::chrono::seconds total_timeout{600};
    std::string ca_file;     // when set, the only certificates trusted; else the system's
    std::string user_agent;  // empty: none
};

// Whether url begins with "https://" (the scheme in any letter case).
bool is_https_url(std::string_view url);

// GETs url and returns the body of its 200 answer. Any other status, a
// refused scheme, a certificate that does not check, a time-out or a body
// over the cap is an error with its text.
Result<std::string> fetch_https(const std::string& url, const FetchLimits& limits);

// The same, but the body is written to fd (a file open for writing, owned by
// the caller) as it arrives, so that memory stays small whatever its size.
// On failure part of the body may have been written.
VoidResult fetch_https_to_file(const std::string& url, const FetchLimits& limits, int fd);

}  // namespace nalvo::updates
