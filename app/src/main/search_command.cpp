/*
 * Derives the folder and extension texts for a path and writes a search reply as JSON. folder_text
 * looks up the profile folder and leaves the shortening to folder_text_in, which compares whole
 * path components, not characters.
 */
#include "main/search_command.h"

#include <chrono>

#include "main/json_text.h"
#include "main/shared.h"
#include "platform/known_folders.h"
#include "text/path.h"
#include "text/unicode.h"

namespace nalvo {

namespace {

// Byte offset in path at which component c starts. Components are views into
// the path, except the root separator, which stands right after the prefix.
std::size_t offset_of(std::string_view path, const std::vector<std::string_view>& parts, std::size_t c) {
    const char* p = parts[c].data();
    if (p >= path.data() && p < path.data() + path.size()) return static_cast<std::size_t>(p - path.data());
    // A component that is not a view into path starts where the one before it ends, or at 0 when
    // it is the first.
    return c > 0 ? offset_of(path, parts, c - 1) + parts[c - 1].size() : 0;
}

}  // namespace

// With profile /home/ann, the path /home/ann/docs/a.txt gives "docs" and /home/ann/a.txt gives
// kHomeFolderText, while /home/anna/a.txt keeps its whole parent, /home/anna.
std::string folder_text_in(std::string_view path, const std::optional<std::string>& profile) {
    const std::string_view parent = text::path_parent(path);
    if (!profile) return std::string(parent);
    const auto parent_parts = text::path_components(parent);
    const auto profile_parts = text::path_components(*profile);
    // A parent with fewer components cannot lie in the profile, and leaving here keeps
    // parent_parts[i] in range below.
    if (profile_parts.size() > parent_parts.size()) return std::string(parent);
    for (std::size_t i = 0; i < profile_parts.size(); ++i)
        if (parent_parts[i] != profile_parts[i]) return std::string(parent);
    // Must come before offset_of, which would otherwise index one past the last component.
    if (parent_parts.size() == profile_parts.size()) return std::string(kHomeFolderText);
    return std::string(parent.substr(offset_of(parent, parent_parts, profile_parts.size())));
}

std::string folder_text(std::string_view path) {
    return folder_text_in(path, platform::known_folder(platform::KnownFolder::Profile));
}

std::string lower_extension(std::string_view name, bool is_dir) {
    if (is_dir) return {};
    const auto dot = name.rfind('.');
    // A leading dot starts no extension: ".bashrc" gives an empty text, "a.tar.GZ" gives "gz", and
    // "a." is empty too.
    if (dot == std::string_view::npos || dot == 0) return {};
    return text::to_lower(name.substr(dot + 1));
}

std::string search_reply_to_json(const SearchReply& reply) {
    std::string out;
    // Only a size estimate to save reallocations; longer rows still fit, as the string grows.
    out.reserve(64 + reply.results.size() * 256);
    out += "{\"results\":[";
    for (std::size_t i = 0; i < reply.results.size(); ++i) {
        const ResultRow& r = reply.results[i];
        if (i) out += ',';
        out += "{\"id\":";
        out += std::to_string(r.id);
        out += ",\"name\":";
        append_json_string(out, r.name);
        out += ",\"path\":";
        append_json_string(out, r.path);
        out += ",\"folder\":";
        append_json_string(out, r.folder);
        out += ",\"ext\":";
        append_json_string(out, r.ext);
        out += ",\"is_dir\":";
        out += r.is_dir ? "true" : "false";
        out += ",\"mtime\":";
        append_json_double(out, r.mtime);
        out += ",\"snippet\":";
        append_json_string_or_null(out, r.snippet);
        out += '}';
    }
    // Without rows the loop adds nothing and the array closes as [].
    out += "],\"correction\":";
    append_json_string_or_null(out, reply.correction);
    out += ",\"elapsed_ms\":";
    append_json_double(out, reply.elapsed_ms);
    out += '}';
    return out;
}

std::string search_command(const AppHandle& app, std::string_view q) {
    SearchReply reply;
    {
        auto index = app.shared().name_index.lock();
        if (!*index) return search_reply_to_json(reply);
        (void)q;  // the search itself follows with the search core
    }
    return search_reply_to_json(reply);
}

}  // namespace nalvo
