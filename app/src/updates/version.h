// Release versions: parsing "MAJOR.MINOR.PATCH[-PRE][+BUILD]" and the order in
// which the updater decides whether a release is newer than the running
// program. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nalvo::updates {

struct Version {
    // Decimal digits without leading zeros ("0" alone is allowed); kept as text
    // so that numbers of any length compare without overflow.
    std::string major, minor, patch;
    std::vector<std::string> pre;    // dot-separated pre-release identifiers; empty: none
    std::vector<std::string> build;  // dot-separated build identifiers; empty: none
};

// Parses a version; the whole text must be one version, with nothing around it.
Result<Version> parse_version(std::string_view text);

// Negative, zero or positive as a is lower than, equal to or higher than b:
// major, minor and patch numerically; then a version with a pre-release part
// is lower than the same version without one, and pre-release identifiers
// compare one by one (numeric ones numerically and below alphanumeric ones,
// alphanumeric ones in ASCII order, a shorter list lower when it is a prefix);
// then the build metadata the same way, no build metadata lowest.
int compare_versions(const Version& a, const Version& b);

}  // namespace nalvo::updates
