/*
 * Turns the text of a release manifest into a ReleaseManifest and names the platform key of this
 * build. parse_manifest checks the members in a fixed order and returns at the first problem, so a
 * caller gets a complete manifest or an error, not a half-filled one. The url and signature are
 * only checked for being strings; what they contain is left to the code that uses them.
 */
#include "updates/manifest.h"

#include <nlohmann/json.hpp>

namespace nalvo::updates {

namespace {

using Json = nlohmann::json;

// An optional string member: missing or null gives "", another type an error.
bool optional_string(const Json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    // out keeps what it held, so "missing gives empty" relies on the caller passing a fresh
    // string.
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

Result<ReleaseManifest> parse_manifest(std::string_view json_text) {
    // The parser is asked not to throw; a parse error gives a discarded value.
    Json doc = Json::parse(json_text.begin(), json_text.end(), nullptr, false);
    if (doc.is_discarded()) return Error{"the release manifest is not JSON"};
    if (!doc.is_object()) return Error{"the release manifest is not a JSON object"};

    ReleaseManifest m;
    auto version = doc.find("version");
    if (version == doc.end() || !version->is_string()) return Error{"the release manifest has no version"};
    m.version_text = version->get<std::string>();
    Result<Version> parsed = parse_version(m.version_text);
    if (!parsed) return Error{"the release manifest's version is " + parsed.error().text};
    m.version = std::move(parsed.value());
    if (!optional_string(doc, "pub_date", m.pub_date) || !optional_string(doc, "notes", m.notes)) {
        return Error{"the release manifest's pub_date or notes is not text"};
    }

    auto platforms = doc.find("platforms");
    if (platforms == doc.end() || !platforms->is_object()) return Error{"the release manifest has no platforms"};
    for (const auto& [name, entry] : platforms->items()) {
        // One malformed entry rejects the whole manifest, even when it belongs to another platform
        // than this one.
        if (!entry.is_object()) return Error{"the release manifest's platform " + name + " is not an object"};
        auto url = entry.find("url");
        auto signature = entry.find("signature");
        if (url == entry.end() || !url->is_string() || signature == entry.end() || !signature->is_string()) {
            return Error{"the release manifest's platform " + name + " needs a url and a signature"};
        }
        m.platforms[name] = PlatformPackage{url->get<std::string>(), signature->get<std::string>()};
    }
    return m;
}

// The choice follows the compile target, not the running machine: a 32-bit x86 build on a 64-bit
// system still answers "linux-i686".
std::string_view this_platform() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#elif defined(__i386__)
    return "linux-i686";
#elif defined(__arm__)
    return "linux-armv7";
#else
    return "linux-unknown";
#endif
}

}  // namespace nalvo::updates
