// The per-file index writer: index_file writes one file or folder into the
// index database. It works out the row's fields from the path and the caller's
// metadata, extracts the file's text when the file qualifies (content gate and
// dispatch table by lower-case extension, with each type's read cap), trims it
// and keeps its first 200,000 characters, then upserts the `files` row keyed by
// the path and replaces the file's `fts` row. It runs inside the caller's
// transaction on the writing connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "extract/file_meta.h"
#include "extract/index_context.h"

namespace nalvo {

// Content is extracted only from files of 1 to kMaxContentFileSize bytes.
inline constexpr std::uint64_t kMaxContentFileSize = 149'999'999;
// PDF documents only below this size.
inline constexpr std::uint64_t kPdfSizeLimit = 60'000'000;
// Stored content is at most this many characters.
inline constexpr std::size_t kMaxContentChars = 200'000;

// Writes path (with meta, as the system reports it for the entry itself) into
// the index through ctx.conn. True when the `files` and `fts` rows were written;
// false when the path has no last component (nothing done, nothing reported) or
// a statement failed, in which case the line
// "Nalvo: could not index <path>: <database error>" went to standard error.
// Extraction problems never fail a write: the file is then stored without
// content.
bool index_file(IndexContext& ctx, const std::string& path, const FileMeta& meta);

// index_file in two steps, for callers that work out rows on other threads:
// prepare_index_row does everything that needs only the file (the fields, the
// extraction, the name tokens) and may run on any thread; write_index_row
// writes the row as index_file does, on the writing connection.
struct IndexRow {
    bool named = false;  // false when the path has no last component: nothing is written
    std::string path_text;
    std::string name;
    std::string ext;
    std::string name_tokens;
    std::optional<std::string> content;
    std::int64_t size = 0;
    double mtime = 0.0;
    bool is_dir = false;
};
IndexRow prepare_index_row(const std::string& path, const FileMeta& meta);
bool write_index_row(IndexContext& ctx, const IndexRow& row);
// The row's fields and name tokens without the text (cheap), and whether
// prepare_index_row would run an extractor for it (the content gate and the
// dispatch table): when not, the fields are the whole row.
IndexRow index_row_fields(const std::string& path, const FileMeta& meta);
bool extracts_content(std::string_view ext, const FileMeta& meta);

// The stored extension of a file name: the lower-cased text after its last '.',
// empty when there is none ("..", no '.', or only a leading one).
std::string index_extension(std::string_view name);

// The content index_file stores for a file: the dispatch table's extractor for
// the extension, trimmed and cut to kMaxContentChars; none when the content gate
// or the table gives none, or nothing remains after the trim.
std::optional<std::string> extract_content(const std::string& path, std::string_view ext, const FileMeta& meta);

}  // namespace nalvo
