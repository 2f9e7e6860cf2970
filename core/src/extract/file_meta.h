// File metadata in the Windows model that the writer and the indexer's filters
// read: the 32-bit attribute bits, the reparse tag, the size and the last-write
// time as a FILETIME (100-ns intervals since 1601-01-01 UTC). On Linux it is
// built from lstat/stat, see read_file_meta.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct stat;

namespace nalvo {

inline constexpr std::uint32_t FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr std::uint32_t FILE_ATTRIBUTE_SYSTEM = 0x4;
inline constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr std::uint32_t FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
inline constexpr std::uint32_t FILE_ATTRIBUTE_OFFLINE = 0x1000;
inline constexpr std::uint32_t FILE_ATTRIBUTE_RECALL_ON_OPEN = 0x40000;
inline constexpr std::uint32_t FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS = 0x400000;
inline constexpr std::uint32_t IO_REPARSE_TAG_SYMLINK = 0xA000000C;
inline constexpr std::uint32_t REPARSE_TAG_NAME_SURROGATE_BIT = 0x20000000;
inline constexpr std::int64_t kFiletimeUnixEpoch = 116444736000000000LL;

struct FileMeta {
    std::uint32_t attributes = 0;
    std::uint32_t reparse_tag = 0;  // meaningful only with FILE_ATTRIBUTE_REPARSE_POINT
    std::uint64_t size = 0;
    std::int64_t last_write = 0;    // FILETIME
};

// A link: a reparse point whose tag has the name-surrogate bit (symbolic links,
// junctions, mount points). The writer, the root choice and the indexer's
// filters all use this one test.
inline bool is_link(const FileMeta& m) {
    return (m.attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (m.reparse_tag & REPARSE_TAG_NAME_SURROGATE_BIT);
}

// Seconds since 1970 with the fraction, 0.0 before 1970, from a FILETIME; the
// one formula by which stored and on-disk times are compared for equality.
double filetime_to_unix_seconds(std::int64_t filetime);

// Linux stat times as a FILETIME, clamped to what a FILETIME read as a signed
// 64-bit number holds: 0 (1601-01-01) for earlier times, INT64_MAX (in the
// year 30828) for later ones. File systems such as tmpfs keep times far
// beyond both ends, and the plain product would overflow.
std::int64_t unix_to_filetime(std::int64_t seconds, std::int64_t nanoseconds);

// Metadata of path: of the entry itself (follow_links false, a symbolic link is
// then a reparse point with IO_REPARSE_TAG_SYMLINK) or of what it points to.
// Nothing when the entry cannot be examined.
// Paths of any length (extract/path_open.h).
std::optional<FileMeta> read_file_meta(const std::string& path, bool follow_links);

// The metadata that a stat of an entry of that name (its last path component)
// gives.
FileMeta file_meta_of(const struct stat& st, std::string_view name);

}  // namespace nalvo
