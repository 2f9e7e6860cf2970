// The release manifest that the update endpoint serves: a small JSON object
//
//   {"version": "1.2.0", "pub_date": "2026-12-01T10:00:00Z", "notes": "...",
//    "platforms": {"linux-x86_64": {"url": "https://.../pkg.tar.gz",
//                                   "signature": "<base64 of the .minisig file>"}}}
//
// "version" and "platforms" are required; "pub_date" and "notes" may be
// missing or null. Each platform entry needs both strings. Pure functions;
// any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "updates/version.h"

namespace nalvo::updates {

struct PlatformPackage {
    std::string url;
    std::string signature;  // base64 of the minisign signature file
};

struct ReleaseManifest {
    std::string version_text;
    Version version;
    std::string pub_date;
    std::string notes;
    std::map<std::string, PlatformPackage> platforms;
};

// Parses the manifest's text; anything that is not such an object (also
// invalid JSON, wrong types, a version that does not parse) is an error.
Result<ReleaseManifest> parse_manifest(std::string_view json_text);

// The platforms key of the machine this program was built for, for example
// "linux-x86_64".
std::string_view this_platform();

}  // namespace nalvo::updates
