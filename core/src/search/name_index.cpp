#include "search/name_index.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/thread_start.h"
#include "search/read_snapshot.h"
#include "text/unicode.h"

namespace nalvo {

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
        const unsigned nworkers = std::min(8u, std::max(1u, std::thread::hardware_concurrency())) - 1;
        BufferPool pool;
        auto batch = std::make_unique<Batch>();
        pool.fill(*batch);
        // After what the workers use, so that they are joined before it goes;
        // on an exception the queue is closed first, so that they end.
        std::vector<std::jthread> workers;
        struct CloseOnExit {
            BatchQueue& queue;
            ~CloseOnExit() { queue.close(); }
        } close_queue{queue};
        std::size_t pushed = 0;
        const auto start_workers = [&] {
            workers.reserve(nworkers);
            for (unsigned w = 0; w < nworkers; ++w) {
                more_arenas.push_back(std::make_unique<TextArena>());
                Result<std::jthread> worker = start_thread([&queue, &pool, &a = *more_arenas.back(), base_depth] {
                    NameIndexBuilder builder(a);
                    while (Batch* b = queue.take()) build_batch(*b, builder, base_depth, pool);
                });
                if (!worker) {
                    more_arenas.pop_back();
                    break;  // fewer workers; this thread builds what they do not take
                }
                workers.push_back(std::move(worker).value());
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