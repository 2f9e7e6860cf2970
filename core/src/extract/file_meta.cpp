/*
 * Turns a stat result into Windows-style metadata and converts times between the two epochs.
 * read_file_meta passes the stat and the last path component to file_meta_of, which gets the write
 * time from unix_to_filetime. The functions share no state.
 */
#include "extract/file_meta.h"

#include <sys/stat.h>

#include <limits>
#include <string_view>

#include "extract/path_open.h"
#include "text/path.h"

namespace nalvo {

double filetime_to_unix_seconds(std::int64_t t) {
    if (t < kFiletimeUnixEpoch) return 0.0;
    const std::int64_t d = t - kFiletimeUnixEpoch;
    // Whole seconds and remainder are converted apart because present-day tick counts exceed 2^53,
    // up to which a double is exact. 15,000,000 ticks give 1 + 500,000,000 / 1e9 = 1.5.
    return static_cast<double>(d / 10000000) + static_cast<double>((d % 10000000) * 100) / 1e9;
}

std::int64_t unix_to_filetime(std::int64_t seconds, std::int64_t nanoseconds) {
    constexpr std::int64_t kTicksPerSecond = 10000000;
    constexpr std::int64_t kEpochSeconds = kFiletimeUnixEpoch / kTicksPerSecond;  // 1601 to 1970
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // Whole seconds from the nanoseconds first, so that the ticks below lie in
    // [0, 10,000,000); then every step is checked before it is taken.
    const std::int64_t carry = nanoseconds / 1000000000;
    if (carry > 0 && seconds > kMax - carry) return kMax;
    if (carry < 0 && seconds < std::numeric_limits<std::int64_t>::min() - carry) return 0;
    seconds += carry;
    nanoseconds %= 1000000000;
    // The remainder keeps the dividend's sign, so a second is borrowed: 5 s and -1 ns become 4 s
    // and 999,999,999 ns. The check inside keeps the decrement from overflowing.
    if (nanoseconds < 0) {
        if (seconds < -kEpochSeconds) return 0;
        nanoseconds += 1000000000;
        --seconds;
    }
    if (seconds < -kEpochSeconds) return 0;  // before 1601-01-01
    if (seconds > kMax / kTicksPerSecond - kEpochSeconds) return kMax;
    const std::int64_t since_1601 = seconds + kEpochSeconds;
    const std::int64_t whole = since_1601 * kTicksPerSecond;
    const std::int64_t ticks = nanoseconds / 100;
    // In the last second let through above, only 4,775,807 ticks still fit.
    return ticks > kMax - whole ? kMax : whole + ticks;
}

std::optional<FileMeta> read_file_meta(const std::string& path, bool follow_links) {
    struct stat st;
    if (!stat_path(path, follow_links, st)) return std::nullopt;
    return file_meta_of(st, text::path_file_name(path));
}

FileMeta file_meta_of(const struct stat& st, std::string_view name) {
    FileMeta m;
    if (S_ISDIR(st.st_mode)) m.attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if (S_ISLNK(st.st_mode)) {
        m.attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        // This tag has the name-surrogate bit, so is_link holds for the entry.
        m.reparse_tag = IO_REPARSE_TAG_SYMLINK;
    }
    if (!name.empty() && name[0] == '.') m.attributes |= FILE_ATTRIBUTE_HIDDEN;
    m.size = static_cast<std::uint64_t>(st.st_size);
    m.last_write = unix_to_filetime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    return m;
}

}  // namespace nalvo
