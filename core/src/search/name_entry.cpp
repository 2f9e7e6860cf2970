/*
 * Turns one file row into a NameEntry whose lower-case name, stem, tokens and depth are worked out
 * ahead of any search. The builder first collects the tokens as offset and length pairs in its
 * scratch buffers, and only then knows the record's size, picks the narrow or wide layout and
 * writes it to the arena in one piece. The entry keeps bare pointers into that arena, so the arena
 * must outlive it. The scratch buffers are reused from call to call, so one builder serves one
 * thread at a time.
 */
#include "search/name_entry.h"

#include <algorithm>
#include <limits>

#include "text/name_rules.h"
#include "text/path.h"
#include "text/unicode.h"

namespace nalvo {

std::string_view stem_of(std::string_view name_lower) {
    const std::size_t dot = name_lower.rfind('.');
    // "a.tar.gz" gives "a.tar", while ".bashrc" stays whole instead of giving an empty stem.
    if (dot == std::string_view::npos || dot == 0) return name_lower;
    return name_lower.substr(0, dot);
}

std::uint64_t depth_below(std::string_view path, std::uint64_t base_depth) {
    const std::uint64_t n = text::component_count(path);
    // The subtraction is unsigned: 3 components against a base of 5 would wrap to a huge depth
    // without the test.
    return n > base_depth ? n - base_depth : 0;
}

NameEntry NameIndexBuilder::make(std::int64_t id, std::string_view path, std::string_view name, bool is_dir,
                                 double mtime, std::int64_t opens, double last_opened, std::uint64_t base_depth) {
    NameEntry e;
    e.id = id;
    e.mtime = mtime;
    e.opens = opens;
    e.last_opened = last_opened;
    if (is_dir) e.flags_ |= NameEntry::kIsDir;
    e.depth_ = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(depth_below(path, base_depth), std::numeric_limits<std::uint32_t>::max()));
    const bool name_in_path = path.size() >= name.size() && path.substr(path.size() - name.size()) == name;
    if (name_in_path) e.flags_ |= NameEntry::kNameInPath;

    lower_.clear();
    text::append_lower(lower_, name);
    const std::string_view lower(lower_);

    // Tokens: a slice of the lower-case name where the same bytes occur there
    // (always, for ASCII names, where lower-casing keeps byte positions), else a
    // text of its own. Offsets of own texts are relative to extra_ for now.
    spans_.clear();
    extra_.clear();
    // The top bit marks an offset into extra_, since the final position depends on the token
    // count, known only after the loop.
    constexpr std::uint32_t kExtra = 0x80000000u;
    bool ascii = true;
    for (const char c : name)
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    std::string tok;
    for_each_name_token(name, [&](std::size_t b, std::size_t end) {
        if (ascii) {
            spans_.push_back(static_cast<std::uint32_t>(b));
            spans_.push_back(static_cast<std::uint32_t>(end - b));
            return;
        }
        tok.clear();
        text::append_lower(tok, name.substr(b, end - b));
        // Lower-casing can change byte lengths outside ASCII, so offsets in name need not hold in
        // lower. The first occurrence will do even if it is not the token's own place, as readers
        // get only the bytes.
        const std::size_t at = lower.find(tok);
        if (at != std::string_view::npos) {
            spans_.push_back(static_cast<std::uint32_t>(at));
        } else {
            spans_.push_back(kExtra | static_cast<std::uint32_t>(extra_.size()));
            extra_.append(tok);
        }
        spans_.push_back(static_cast<std::uint32_t>(tok.size()));
    });

    const std::size_t ntok = spans_.size() / 2;
    // Narrow records hold lengths and offsets in 16 bits, so everything after the header must fit
    // in 0xFFFF bytes.
    const bool wide = ntok >= 0xFFFF || lower.size() + 4 * ntok + extra_.size() > 0xFFFF;
    const std::size_t head = wide ? 16 : 8;
    const std::size_t span_bytes = wide ? 8 * ntok : 4 * ntok;
    const std::size_t extra_at = lower.size() + span_bytes;  // relative to the lower-case name
    const std::size_t stem = stem_of(lower).size();

    char* rec = arena_.allocate_name(head + extra_at + extra_.size());
    const std::uint32_t mask = name_byte_mask(lower);
    std::memcpy(rec, &mask, 4);
    if (wide) {
        const std::uint32_t f[3] = {static_cast<std::uint32_t>(lower.size()), static_cast<std::uint32_t>(stem),
                                    static_cast<std::uint32_t>(ntok)};
        std::memcpy(rec + 4, f, sizeof f);
    } else {
        const std::uint16_t f[2] = {static_cast<std::uint16_t>(lower.size()), static_cast<std::uint16_t>(stem)};
        std::memcpy(rec + 4, f, sizeof f);
    }
    char* p = rec + head;
    std::memcpy(p, lower.data(), lower.size());
    p += lower.size();
    for (std::size_t i = 0; i < ntok; ++i) {
        std::uint32_t off = spans_[2 * i];
        // With a 20-byte name and 3 narrow spans, extra_at is 20 + 12 = 32, so an own text at 5 in
        // extra_ gets offset 37.
        if (off & kExtra) off = static_cast<std::uint32_t>(extra_at + (off & ~kExtra));
        const std::uint32_t len = spans_[2 * i + 1];
        if (wide) {
            const std::uint32_t span[2] = {off, len};
            std::memcpy(p, span, 8);
            p += 8;
        } else {
            const std::uint16_t span[2] = {static_cast<std::uint16_t>(off), static_cast<std::uint16_t>(len)};
            std::memcpy(p, span, 4);
            p += 4;
        }
    }
    std::memcpy(p, extra_.data(), extra_.size());

    char* text = arena_.allocate(path.size() + (name_in_path ? 0 : name.size()));
    std::memcpy(text, path.data(), path.size());
    if (!name_in_path) std::memcpy(text + path.size(), name.data(), name.size());

    e.path_ = text;
    e.rec_ = rec;
    e.path_len_ = static_cast<std::uint32_t>(path.size());
    e.name_len_ = static_cast<std::uint32_t>(name.size());
    e.tok_count_ = wide ? 0 : static_cast<std::uint16_t>(ntok);
    if (wide) e.flags_ |= NameEntry::kWide;
    // Without this flag score_word could skip the tokens by the name's byte mask, which does not
    // cover own texts.
    if (!extra_.empty()) e.flags_ |= NameEntry::kOwnTokens;
    return e;
}

}  // namespace nalvo
