#include "search/name_index.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "text/name_rules.h"
#include "text/path.h"
#include "text/unicode.h"

namespace nalvo {

// ---------------------------------------------------------------- IdMap

namespace {
inline std::uint64_t mix(std::int64_t id) {
    std::uint64_t x = static_cast<std::uint64_t>(id);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
}
}  // namespace

IdMap IdMap::build(const std::vector<std::int64_t>& ids) {
    IdMap m;
    if (ids.empty()) return m;
    const auto [lo, hi] = std::minmax_element(ids.begin(), ids.end());
    const auto range = static_cast<unsigned __int128>(static_cast<__int128>(*hi) - *lo) + 1;
    if (range <= 2 * static_cast<unsigned __int128>(ids.size()) + 1024) {
        m.base_ = *lo;
        m.dense_.assign(static_cast<std::size_t>(range), kEmpty);
        for (std::size_t p = 0; p < ids.size(); ++p) {
            auto& slot = m.dense_[static_cast<std::size_t>(static_cast<std::uint64_t>(ids[p] - m.base_))];
            if (slot == kEmpty) ++m.count_;
            slot = static_cast<std::uint32_t>(p);
        }
        return m;
    }
    const std::size_t cap = std::bit_ceil(ids.size() * 2);
    m.keys_.assign(cap, 0);
    m.vals_.assign(cap, kEmpty);
    for (std::size_t p = 0; p < ids.size(); ++p) {
        std::size_t h = mix(ids[p]) & (cap - 1);
        while (m.vals_[h] != kEmpty && m.keys_[h] != ids[p]) h = (h + 1) & (cap - 1);
        if (m.vals_[h] == kEmpty) ++m.count_;
        m.keys_[h] = ids[p];
        m.vals_[h] = static_cast<std::uint32_t>(p);
    }
    return m;
}

std::optional<std::size_t> IdMap::find(std::int64_t id) const {
    if (!dense_.empty()) {
        if (id < base_) return std::nullopt;
        const auto off = static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(base_);
        if (off >= dense_.size() || dense_[off] == kEmpty) return std::nullopt;
        return dense_[off];
    }
    if (vals_.empty()) return std::nullopt;
    const std::size_t mask = vals_.size() - 1;
    for (std::size_t h = mix(id) & mask;; h = (h + 1) & mask) {
        if (vals_[h] == kEmpty) return std::nullopt;
        if (keys_[h] == id) return vals_[h];
    }
}

std::size_t IdMap::memory_bytes() const {
    return dense_.capacity() * 4 + keys_.capacity() * 8 + vals_.capacity() * 4;
}

// ---------------------------------------------------------------- TextArena

char* TextArena::allocate(std::size_t n) {
    if (n > left_) {
        const std::size_t size = std::max(n, kChunk);
        chunks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        bytes_ += size;
        cur_ = chunks_.back().get();
        left_ = size;
    }
    char* p = cur_;
    cur_ += n;
    left_ -= n;
    return p;
}

// ---------------------------------------------------------------- entries

std::string_view stem_of(std::string_view name_lower) {
    const std::size_t dot = name_lower.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name_lower;
    return name_lower.substr(0, dot);
}

std::uint64_t depth_below(std::string_view path, std::uint64_t base_depth) {
    const std::uint64_t n = text::component_count(path);
    return n > base_depth ? n - base_depth : 0;
}

NameEntry NameIndexBuilder::make(std::int64_t id, std::string_view path, std::string_view name, bool is_dir,
                                 double mtime, std::int64_t opens, double last_opened, std::uint64_t base_depth) {
    NameEntry e;
    e.id = id;
    e.mtime = mtime;
    e.opens = opens;
    e.last_opened = last_opened;
    e.is_dir_ = is_dir;
    e.depth_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(depth_below(path, base_depth),
                                                                   std::numeric_limits<std::uint32_t>::max()));

    // The block: path, lower-case name, [name], [token texts], spans.
    block_.assign(path);
    const std::string name_lower = text::to_lower(name);
    block_.append(name_lower);
    const std::size_t lower_at = path.size();
    e.name_in_path_ = path.size() >= name.size() && path.substr(path.size() - name.size()) == name;
    if (!e.name_in_path_) block_.append(name);
    const std::string_view lower_view(name_lower);

    spans_.clear();
    bool ascii = true;
    for (const char c : name)
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    for_each_name_token(name, [&](std::size_t b, std::size_t end) {
        if (ascii) {
            // ASCII lower-casing keeps byte positions: the token is a slice.
            spans_.push_back(static_cast<std::uint32_t>(lower_at + b));
            spans_.push_back(static_cast<std::uint32_t>(end - b));
            return;
        }
        const std::string tok = text::to_lower(name.substr(b, end - b));
        const std::size_t at = lower_view.find(tok);
        if (at != std::string_view::npos) {
            spans_.push_back(static_cast<std::uint32_t>(lower_at + at));
        } else {
            spans_.push_back(static_cast<std::uint32_t>(block_.size()));
            block_.append(tok);
        }
        spans_.push_back(static_cast<std::uint32_t>(tok.size()));
    });
    const std::size_t spans_at = block_.size();
    block_.append(reinterpret_cast<const char*>(spans_.data()), spans_.size() * sizeof(std::uint32_t));

    char* text = arena_.allocate(block_.size());
    std::memcpy(text, block_.data(), block_.size());
    e.text_ = text;
    e.path_len_ = static_cast<std::uint32_t>(path.size());
    e.name_lower_len_ = static_cast<std::uint32_t>(name_lower.size());
    e.stem_len_ = static_cast<std::uint32_t>(stem_of(lower_view).size());
    e.name_len_ = static_cast<std::uint32_t>(name.size());
    e.spans_off_ = static_cast<std::uint32_t>(spans_at);
    e.tok_count_ = static_cast<std::uint32_t>(spans_.size() / 2);
    return e;
}

// ---------------------------------------------------------------- load

void load_name_index(NameIndex& index) {
    std::vector<NameEntry> entries;
    std::vector<std::int64_t> ids;
    auto arena = std::make_unique<TextArena>();
    NameIndexBuilder builder(*arena);

    db::Stmt s;
    if (index.conn)
        s = db::prepare(index.conn.get(),
                        "SELECT id, path, name, is_dir, mtime, opens, coalesce(last_opened, 0) FROM files");
    if (s) {
        sqlite3_stmt* st = s.get();
        while (s.step() == SQLITE_ROW) {
            const auto id = db::column_int(st, 0);
            const auto path = db::column_text(st, 1);
            const auto name = db::column_text(st, 2);
            const auto is_dir = db::column_int(st, 3);
            const auto mtime = db::column_real(st, 4);
            const auto opens = db::column_int(st, 5);
            const auto last_opened = db::column_real(st, 6);
            if (!id || !path || !name || !is_dir || !mtime || !opens || !last_opened) continue;
            entries.push_back(builder.make(*id, *path, *name, *is_dir != 0, *mtime, *opens, *last_opened,
                                           index.base_depth));
            ids.push_back(*id);
        }
    }
    entries.shrink_to_fit();
    index.id_to_pos = IdMap::build(ids);
    index.entries = std::move(entries);
    index.arena = std::move(arena);
}

}  // namespace nalvo
