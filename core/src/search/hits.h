// The records that one search passes between name matching, the content query
// and the final ranking: the file data that a content match carries, one
// full-text match, and one candidate of a search.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nalvo {

// The file data of a content match, as the content query read it from `files`.
struct HitRow {
    std::string path;
    std::string name;
    double mtime = 0.0;
    std::int64_t opens = 0;
    double last_opened = 0.0;  // 0.0 when never opened
    std::uint64_t depth = 0;   // component count of path minus the index's base_depth, never below 0
    bool is_dir = false;

    bool operator==(const HitRow&) const = default;
};

// One full-text match: its content score (1.0 for the best bm25 rank of the
// query), the snippet when the document text shows a match, and the file data.
struct ContentHit {
    double score = 0.0;
    std::optional<std::string> snippet;
    HitRow row;
};

// One candidate of a search, keyed by file id in a CandidateMap.
struct SearchHit {
    double name_score = 0.0;
    double content_score = 0.0;
    std::optional<std::string> snippet;
    std::optional<HitRow> row;
};

}  // namespace nalvo
