#include "search/name_index.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "search/read_snapshot.h"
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

char* TextArena::Region::allocate(std::size_t n) {
    if (n > left) {
        const std::size_t size = whole_pages(std::max(n, kChunk));
        char* block = static_cast<char*>(map_pages(size));
        if (!block) throw std::bad_alloc();
        chunks.emplace_back(block, size);
        bytes += size;
        cur = block;
        left = size;
    }
    char* p = cur;
    cur += n;
    left -= n;
    return p;
}

void TextArena::Region::trim() {
    if (chunks.empty()) return;
    Chunk& last = chunks.back();
    const std::size_t used = static_cast<std::size_t>(cur - last.p);
    const std::size_t kept = whole_pages(used);
    unmap_tail(last.p, last.size, used);
    bytes -= last.size - kept;
    last.size = kept;
    cur = nullptr;
    left = 0;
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
    if (is_dir) e.flags_ |= NameEntry::kIsDir;
    e.depth_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(depth_below(path, base_depth),
                                                                   std::numeric_limits<std::uint32_t>::max()));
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
    if (!extra_.empty()) e.flags_ |= NameEntry::kOwnTokens;
    return e;
}

// ---------------------------------------------------------------- load
//
// SQLite hands rows out on one thread, so the calling thread steps the
// statement and copies each row's raw values into batches, while worker threads
// validate the texts and build the entries (lower-casing, tokens, depth), each
// into its own arena. Batches are joined in row order, so the result is exactly
// that of a sequential load.

namespace {

constexpr std::size_t kBatchRows = 8192;
constexpr std::size_t kBatchBytes = 1 << 20;

struct RawRow {
    std::int64_t id;
    double mtime;
    double last_opened;
    std::int64_t opens;
    std::uint32_t path_off, path_len, name_off, name_len;
    bool is_dir;
};

struct Batch {
    std::string bytes;
    std::vector<RawRow> rows;
    NameEntryList out;
};

// Raw buffers go back to the reading thread once built, so that it refills
// memory that is already mapped instead of faulting in fresh pages.
class BufferPool {
public:
    void give(std::string&& bytes, std::vector<RawRow>&& rows) {
        bytes.clear();
        rows.clear();
        std::lock_guard lock(m_);
        free_.emplace_back(std::move(bytes), std::move(rows));
    }
    void fill(Batch& b) {
        {
            std::lock_guard lock(m_);
            if (!free_.empty()) {
                b.bytes = std::move(free_.back().first);
                b.rows = std::move(free_.back().second);
                free_.pop_back();
                return;
            }
        }
        b.bytes.reserve(kBatchBytes + 65536);
        b.rows.reserve(kBatchRows);
    }

private:
    std::mutex m_;
    std::vector<std::pair<std::string, std::vector<RawRow>>> free_;
};


void build_batch(Batch& b, NameIndexBuilder& builder, std::uint64_t base_depth, BufferPool& pool) {
    b.out.clear();
    b.out.reserve(b.rows.size());
    for (const RawRow& r : b.rows) {
        const std::string_view path(b.bytes.data() + r.path_off, r.path_len);
        const std::string_view name(b.bytes.data() + r.name_off, r.name_len);
        // A text column takes only valid UTF-8; another row is unreadable.
        if (!text::is_valid_utf8(path) || !text::is_valid_utf8(name)) continue;
        b.out.push_back(builder.make(r.id, path, name, r.is_dir, r.mtime, r.opens, r.last_opened, base_depth));
    }
    pool.give(std::move(b.bytes), std::move(b.rows));
}

// Work queue of batches, in row order; workers take the next unbuilt batch.
class BatchQueue {
public:
    void push(std::unique_ptr<Batch> b) {
        std::lock_guard lock(m_);
        batches_.push_back(std::move(b));
        cv_.notify_one();
    }
    void close() {
        std::lock_guard lock(m_);
        closed_ = true;
        cv_.notify_all();
    }
    // The next batch to build, or nullptr when all are taken and no more come.
    Batch* take() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return next_ < batches_.size() || closed_; });
        if (next_ < batches_.size()) return batches_[next_++].get();
        return nullptr;
    }
    std::vector<std::unique_ptr<Batch>>& batches() { return batches_; }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Batch>> batches_;
    std::size_t next_ = 0;
    bool closed_ = false;
};

// The current row's values, the texts as views into the statement (valid
// until its next step, not yet checked for UTF-8); nothing when a column
// cannot be read as its type.
struct RowView {
    RawRow numbers;  // the offsets and lengths unset
    std::string_view path, name;
};
std::optional<RowView> read_row(sqlite3_stmt* st) {
    const auto id = db::column_int(st, 0);
    const auto is_dir = db::column_int(st, 3);
    const auto mtime = db::column_real(st, 4);
    const auto opens = db::column_int(st, 5);
    const auto last_opened = db::column_real(st, 6);
    if (!id || !is_dir || !mtime || !opens || !last_opened) return std::nullopt;
    const auto path = db::column_raw_text(st, 1);
    const auto name = db::column_raw_text(st, 2);
    if (!path || !name) return std::nullopt;
    return RowView{RawRow{*id, *mtime, *last_opened, *opens, 0, 0, 0, 0, *is_dir != 0}, *path, *name};
}

// Copies the current row's raw values into b; false when the row is unreadable.
bool read_raw_row(sqlite3_stmt* st, Batch& b) {
    const auto v = read_row(st);
    if (!v) return false;
    RawRow r = v->numbers;
    r.path_off = static_cast<std::uint32_t>(b.bytes.size());
    r.path_len = static_cast<std::uint32_t>(v->path.size());
    b.bytes.append(v->path);
    r.name_off = static_cast<std::uint32_t>(b.bytes.size());
    r.name_len = static_cast<std::uint32_t>(v->name.size());
    b.bytes.append(v->name);
    b.rows.push_back(r);
    return true;
}

constexpr const char* kLoadRows = "SELECT id, path, name, is_dir, mtime, opens, coalesce(last_opened, 0) FROM files";

// Below this many ids from the smallest to the largest, one statement reads
// the table: threads and helper connections would cost more than they save.
constexpr std::int64_t kPartedLoadSpan = 65536;

// The rows with ids in [lo, hi] read through conn, in row order, built into
// entries with builder; nothing when the statement cannot be prepared or a step
// fails (the caller then reads the table the plain way).
std::optional<NameEntryList> load_part(sqlite3* conn, std::int64_t lo, std::int64_t hi, NameIndexBuilder& builder,
                                       std::uint64_t base_depth) {
    db::Stmt s = db::prepare(conn, std::string(kLoadRows) + " WHERE id BETWEEN ?1 AND ?2");
    if (!s || !s.bind(1, lo) || !s.bind(2, hi)) return std::nullopt;
    NameEntryList out;
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
        // Built straight from the statement's columns: this thread reads the
        // rows and builds them, so no copy is needed.
        const auto v = read_row(s.get());
        if (!v || !text::is_valid_utf8(v->path) || !text::is_valid_utf8(v->name)) continue;
        const RawRow& r = v->numbers;
        out.push_back(builder.make(r.id, v->path, v->name, r.is_dir, r.mtime, r.opens, r.last_opened, base_depth));
    }
    if (rc != SQLITE_DONE) return std::nullopt;
    return out;
}

// The whole table read by id ranges over the snapshot's connections at once,
// each range with an arena of its own; nothing when the table is small, the
// snapshot holds one connection or a part fails.
std::optional<NameEntryList> load_in_parts(NameIndex& index, unsigned parts,
                                           std::vector<std::unique_ptr<TextArena>>& arenas) {
    if (parts < 2) return std::nullopt;
    const auto bounds = file_id_bounds(index.conn.get());
    if (!bounds || bounds->second < bounds->first || bounds->second - bounds->first < kPartedLoadSpan)
        return std::nullopt;
    ReadSnapshot snap(index.conn.get(), parts);
    if (!snap.ok() || snap.conns().size() < 2) return std::nullopt;
    // The first range is open below and the last above, so a row committed
    // after the bounds were read is in one of them all the same.
    const auto ranges = rowid_ranges(bounds->first, bounds->second, snap.conns().size());
    const std::size_t n = ranges.size();
    std::vector<std::optional<NameEntryList>> results(n);
    std::vector<std::unique_ptr<TextArena>> own(n);
    for (auto& a : own) a = std::make_unique<TextArena>();
    const std::uint64_t base_depth = index.base_depth;
    snap.run(n, [&](std::size_t i) {
        NameIndexBuilder builder(*own[i]);
        results[i] = load_part(snap.conns()[i], ranges[i].first, ranges[i].second, builder, base_depth);
    });
    std::size_t total = 0;
    for (const auto& r : results) {
        if (!r) return std::nullopt;
        total += r->size();
    }
    NameEntryList entries;
    entries.reserve(total);
    for (auto& r : results) entries.insert(entries.end(), r->begin(), r->end());
    for (auto& a : own) arenas.push_back(std::move(a));
    return entries;
}

}  // namespace

void load_name_index(NameIndex& index) { load_name_index(index, default_read_parts()); }

void load_name_index(NameIndex& index, unsigned parts) {
    auto arena = std::make_unique<TextArena>();
    std::vector<std::unique_ptr<TextArena>> more_arenas;
    NameEntryList entries;
    const std::uint64_t base_depth = index.base_depth;

    std::optional<NameEntryList> parted;
    if (index.conn) parted = load_in_parts(index, parts, more_arenas);
    db::Stmt s;
    if (parted)
        entries = std::move(*parted);
    else if (index.conn)
        s = db::prepare(index.conn.get(), kLoadRows);
    if (s) {
        sqlite3_stmt* st = s.get();
        BatchQueue queue;
        std::vector<std::thread> workers;
        const unsigned nworkers = std::min(8u, std::max(1u, std::thread::hardware_concurrency())) - 1;
        BufferPool pool;
        auto batch = std::make_unique<Batch>();
        pool.fill(*batch);
        std::size_t pushed = 0;
        const auto start_workers = [&] {
            for (unsigned w = 0; w < nworkers; ++w) {
                more_arenas.push_back(std::make_unique<TextArena>());
                workers.emplace_back([&queue, &pool, &a = *more_arenas.back(), base_depth] {
                    NameIndexBuilder builder(a);
                    while (Batch* b = queue.take()) build_batch(*b, builder, base_depth, pool);
                });
            }
        };
        while (s.step() == SQLITE_ROW) {
            read_raw_row(st, *batch);
            if (batch->rows.size() >= kBatchRows || batch->bytes.size() >= kBatchBytes) {
                // Small tables stay on this thread; threads start with the second batch.
                if (++pushed == 2) start_workers();
                queue.push(std::move(batch));
                batch = std::make_unique<Batch>();
                pool.fill(*batch);
            }
        }
        if (!batch->rows.empty()) queue.push(std::move(batch));
        queue.close();
        // This thread builds what the workers have not taken yet.
        {
            NameIndexBuilder builder(*arena);
            while (Batch* b = queue.take()) build_batch(*b, builder, base_depth, pool);
        }
        for (auto& t : workers) t.join();
        std::size_t total = 0;
        for (const auto& b : queue.batches()) total += b->out.size();
        entries.reserve(total);
        for (auto& b : queue.batches()) {
            entries.insert(entries.end(), b->out.begin(), b->out.end());
            b.reset();
        }
    }

    {
        std::vector<std::int64_t> ids;
        ids.reserve(entries.size());
        for (const NameEntry& e : entries) ids.push_back(e.id);
        index.id_to_pos = IdMap::build(ids);
    }
    index.entries = std::move(entries);
    arena->trim();
    for (auto& a : more_arenas) a->trim();
    index.arena = std::move(arena);
    index.more_arenas = std::move(more_arenas);
    // What the load read with and through goes back: the maps of the file,
    // the helper connections and the batches' memory.
    release_read_memory(index.conn.get());
    give_back_free_heap();
}

}  // namespace nalvo
