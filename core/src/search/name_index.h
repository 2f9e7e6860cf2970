// The in-memory name index: one NameEntry per row of `files`, with the
// lower-case name, stem, name tokens and folder depth worked out once per load,
// so that a search scans prepared lower-case bytes only. It also owns the
// reading connection and the map from file id to entry position.
//
// Layout: every entry's texts live in one block of a chunked arena: the path,
// the lower-case name, the name itself only when it is not the path's last
// component, the token spans, then the token texts that are not slices of the
// lower-case name. NameEntry holds a pointer to its block and the lengths, so
// the entry array is compact and the texts are contiguous.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

namespace nalvo {

struct NameEntry {
    std::int64_t id = 0;
    double mtime = 0.0;
    double last_opened = 0.0;  // 0.0 when never opened
    std::int64_t opens = 0;

    std::string_view path() const { return {text_, path_len_}; }
    std::string_view name() const {
        return (flags_ & kNameInPath) ? std::string_view(text_ + path_len_ - name_len_, name_len_)
                                      : std::string_view(text_ + path_len_ + name_lower_len_, name_len_);
    }
    std::string_view name_lower() const { return {text_ + path_len_, name_lower_len_}; }
    std::string_view stem_lower() const { return {text_ + path_len_, stem_len_}; }
    std::size_t token_count() const {
        if (!(flags_ & kWideSpans)) return tok_count_;
        std::uint32_t n;
        std::memcpy(&n, spans(), sizeof n);
        return n;
    }
    // Token i, lower-case. Narrow spans are two 16-bit numbers (offset from the
    // lower-case name, length); wide spans, for names past 64 KiB, two 32-bit
    // numbers after a 32-bit count.
    std::string_view token(std::size_t i) const {
        const char* base = text_ + path_len_;
        if (!(flags_ & kWideSpans)) {
            std::uint16_t span[2];
            std::memcpy(span, spans() + 4 * i, sizeof span);
            return {base + span[0], span[1]};
        }
        std::uint32_t span[2];
        std::memcpy(span, spans() + 4 + 8 * i, sizeof span);
        return {base + span[0], span[1]};
    }
    bool is_dir() const { return flags_ & kIsDir; }
    std::uint64_t depth() const { return depth_; }

private:
    friend class NameIndexBuilder;
    static constexpr std::uint8_t kIsDir = 1, kNameInPath = 2, kWideSpans = 4;
    // The spans follow the lower-case name (and the name, when it is stored).
    const char* spans() const {
        return text_ + path_len_ + name_lower_len_ + ((flags_ & kNameInPath) ? 0 : name_len_);
    }
    const char* text_ = "";
    std::uint32_t path_len_ = 0, name_lower_len_ = 0, name_len_ = 0, stem_len_ = 0, depth_ = 0;
    std::uint16_t tok_count_ = 0;
    std::uint8_t flags_ = 0;
};

// File id to entry position. Dense ids (SQLite's rowids usually are) use a
// direct table; scattered ids use open addressing.
class IdMap {
public:
    std::optional<std::size_t> find(std::int64_t id) const;
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // Builds the map from ids in position order; a later duplicate id takes over.
    static IdMap build(const std::vector<std::int64_t>& ids);
    std::size_t memory_bytes() const;

private:
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
    std::size_t count_ = 0;
    std::int64_t base_ = 0;
    std::vector<std::uint32_t> dense_;  // position by id - base_
    std::vector<std::int64_t> keys_;    // open addressing, capacity a power of two
    std::vector<std::uint32_t> vals_;
};

// Owns the text blocks that entries point into; blocks never move.
class TextArena {
public:
    char* allocate(std::size_t n);
    std::size_t memory_bytes() const { return bytes_; }

private:
    static constexpr std::size_t kChunk = 1 << 20;
    std::vector<std::unique_ptr<char[]>> chunks_;
    char* cur_ = nullptr;
    std::size_t left_ = 0;
    std::size_t bytes_ = 0;
};

struct NameIndex {
    std::vector<NameEntry> entries;
    db::Conn conn;
    IdMap id_to_pos;
    std::uint64_t base_depth = 0;
    std::unique_ptr<TextArena> arena = std::make_unique<TextArena>();  // the entries' texts
    std::vector<std::unique_ptr<TextArena>> more_arenas;              // filled by parallel loads

    NameIndex() = default;
    NameIndex(NameIndex&&) = default;
    NameIndex& operator=(NameIndex&&) = default;
    NameIndex(const NameIndex&) = delete;
    NameIndex& operator=(const NameIndex&) = delete;

    const NameEntry* find(std::int64_t id) const {
        const auto p = id_to_pos.find(id);
        return p ? &entries[*p] : nullptr;
    }
    NameEntry* find(std::int64_t id) {
        const auto p = id_to_pos.find(id);
        return p ? &entries[*p] : nullptr;
    }
};

// Replaces entries and id_to_pos with the rows of `files` read through conn
// (conn and base_depth stay). Reports nothing: a statement that cannot be
// prepared empties the index, an unreadable row is left out, a failing step
// keeps the rows read before it.
void load_name_index(NameIndex& index);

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
