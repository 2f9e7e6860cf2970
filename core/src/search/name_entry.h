// One entry of the in-memory name index (search/name_index.h) and the
// encoder that builds it: the lower-case name, stem, name tokens and folder
// depth worked out once per load, so that a search scans prepared lower-case
// bytes only.
//
// Layout: NameEntry is a compact record that points into a chunked arena with
// two regions (search/text_arena.h). One holds each entry's path (followed by
// its name only when the name is not the path's last component); the other
// holds each entry's name record: a byte mask of the lower-case name, its
// lengths, the lower-case name, the token spans, then the token texts that are
// not slices of the lower-case name. Name matching reads only the entries and
// the name records, which lie next to each other for neighbouring entries.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "search/text_arena.h"

namespace nalvo {

// The byte set of a lower-case name as a 32-bit mask, for quick rejection in
// name matching: a word whose bits are not all in a name's mask has a byte
// that the name lacks. Letters get a bit each; digits, other ASCII and the
// bytes of other characters share the rest.
inline std::uint32_t name_byte_bit(char c) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 'a' && b <= 'z') return 1u << (b - 'a');
    if (b >= '0' && b <= '9') return 1u << (26 + (b - '0') / 3);  // 26..29
    return b < 0x80 ? 1u << 30 : 1u << 31;
}
inline std::uint32_t name_byte_mask(std::string_view s) {
    std::uint32_t m = 0;
    for (const char c : s) m |= name_byte_bit(c);
    return m;
}

struct NameEntry {
    std::int64_t id = 0;
    double mtime = 0.0;
    double last_opened = 0.0;  // 0.0 when never opened
    std::int64_t opens = 0;

    std::string_view path() const { return {path_, path_len_}; }
    std::string_view name() const {
        return (flags_ & kNameInPath) ? std::string_view(path_ + path_len_ - name_len_, name_len_)
                                      : std::string_view(path_ + path_len_, name_len_);
    }
    std::string_view name_lower() const { return {lower(), lower_len()}; }
    std::string_view stem_lower() const { return {lower(), field(1)}; }
    std::uint32_t name_bytes() const { return field(-1); }
    std::size_t token_count() const { return (flags_ & kWide) ? field(2) : tok_count_; }
    // Token i, lower-case. Narrow spans are two 16-bit numbers (offset from the
    // lower-case name, length); wide ones, for names past 64 KiB, two 32-bit
    // numbers.
    std::string_view token(std::size_t i) const {
        const char* base = lower();
        const char* spans = base + lower_len();
        if (!(flags_ & kWide)) {
            std::uint16_t span[2];
            std::memcpy(span, spans + 4 * i, sizeof span);
            return {base + span[0], span[1]};
        }
        std::uint32_t span[2];
        std::memcpy(span, spans + 8 * i, sizeof span);
        return {base + span[0], span[1]};
    }
    bool is_dir() const { return flags_ & kIsDir; }
    std::uint64_t depth() const { return depth_; }
    // True when every token is a slice of the lower-case name (always for ASCII
    // names), so that a byte that no token holds is missing from name_bytes().
    bool tokens_in_name() const { return !(flags_ & kOwnTokens); }

private:
    friend class NameIndexBuilder;
    static constexpr std::uint8_t kIsDir = 1, kNameInPath = 2, kWide = 4, kOwnTokens = 8;
    // The name record, apart from the path so that a scan over the names reads
    // only them: the byte mask (32 bits), the lower-case name's length and the
    // stem's length (16 bits each, or 32 bits and the token count in a wide
    // record), the lower-case name, the token spans, then the token texts that
    // are not slices of the lower-case name.
    std::uint32_t field(int i) const {  // -1: mask, 0: name length, 1: stem length, 2: token count (wide)
        if (i < 0) {
            std::uint32_t m;
            std::memcpy(&m, rec_, 4);
            return m;
        }
        if (flags_ & kWide) {
            std::uint32_t v;
            std::memcpy(&v, rec_ + 4 + 4 * i, 4);
            return v;
        }
        std::uint16_t v;
        std::memcpy(&v, rec_ + 4 + 2 * i, 2);
        return v;
    }
    std::size_t lower_len() const { return field(0); }
    const char* lower() const { return rec_ + ((flags_ & kWide) ? 16 : 8); }

    const char* path_ = "";  // the path, then the name when it is not the path's last component
    const char* rec_ = kEmptyRecord;
    std::uint32_t path_len_ = 0, name_len_ = 0, depth_ = 0;
    std::uint16_t tok_count_ = 0;
    std::uint8_t flags_ = 0;
    static constexpr char kEmptyRecord[8] = {};
};

// The stem of a lower-case name: everything before its last ".", unless that
// "." is the first byte or there is none.
std::string_view stem_of(std::string_view name_lower);

// The entry's depth below the profile folder: component count minus base_depth,
// never below 0.
std::uint64_t depth_below(std::string_view path, std::uint64_t base_depth);

// Builds entries into an arena; used by the load and by tests and benchmarks
// that make entries without a database.
class NameIndexBuilder {
public:
    explicit NameIndexBuilder(TextArena& arena) : arena_(arena) {}
    NameEntry make(std::int64_t id, std::string_view path, std::string_view name, bool is_dir, double mtime,
                   std::int64_t opens, double last_opened, std::uint64_t base_depth);

private:
    TextArena& arena_;
    std::string lower_;
    std::string extra_;
    std::vector<std::uint32_t> spans_;
};

}  // namespace nalvo
