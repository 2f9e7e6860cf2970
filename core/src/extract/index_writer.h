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

// The stored extension of a file name: the lower-cased text after its last '.',
// empty when there is none ("..", no '.', or only a leading one).
std::string index_extension(std::string_view name);

// The content index_file stores for a file: the dispatch table's extractor for
// the extension, trimmed and cut to kMaxContentChars; none when the content gate
// or the table gives none, or nothing remains after the trim.
std::optional<std::string> extract_content(const std::string& path, std::string_view ext, const FileMeta& meta);

}  // namespace nalvo
