#include "indexing/full_scan.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "db/sqlite.h"
#include "extract/index_writer.h"
#include "indexing/gone_rows.h"
#include "indexing/index_channel.h"
#include "state/shared.h"
#include "state/status.h"
#include "platform/dir_walker.h"
#include "text/name_rules.h"
#include "text/path.h"
#include "text/unicode.h"
#include "text/join.h"

namespace nalvo {

namespace {

std::atomic<std::int64_t> g_retry_delay_ms{15000};

// Folders handed to the watcher at a time during a full scan.
constexpr std::size_t kWatchBatch = 4096;

// Every readable row of `files` as the scan began: path -> (id, mtime, size),
// with the mark of the entries walked. The paths live back to back in one
// buffer and an open-addressing table finds them, so that loading 100,000
// rows costs a handful of allocations.
class StoredRows {
public:
    struct Row {
        std::size_t offset = 0;
        std::uint32_t length = 0;
        bool seen = false;
        std::int64_t id = 0;
        double mtime = 0.0;
        std::int64_t size = 0;
    };

    void reserve(std::size_t n) { rows_.reserve(n); }
    void add(std::string_view path, std::int64_t id, double mtime, std::int64_t size) {
        rows_.push_back(Row{text_.size(), static_cast<std::uint32_t>(path.size()), false, id, mtime, size});
        text_.append(path);
    }
    // Builds the lookup table; called once after the last add.
    void index() {
        std::size_t cap = 16;
        while (cap < rows_.size() * 2) cap <<= 1;
        slots_.assign(cap, 0);
        mask_ = cap - 1;
        for (std::uint32_t i = 0; i < rows_.size(); ++i) {
            std::size_t h = hash(path(rows_[i])) & mask_;
            while (slots_[h] != 0) {
                if (path(rows_[slots_[h] - 1]) == path(rows_[i])) break;  // a repeated path: the later row wins
                h = (h + 1) & mask_;
            }
            slots_[h] = i + 1;
        }
    }
    Row* find(std::string_view p) {
        if (slots_.empty()) return nullptr;
        for (std::size_t h = hash(p) & mask_; slots_[h] != 0; h = (h + 1) & mask_) {
            Row& r = rows_[slots_[h] - 1];
            if (path(r) == p) return &r;
        }
        return nullptr;
    }
    std::string_view path(const Row& r) const { return std::string_view(text_).substr(r.offset, r.length); }
    const std::vector<Row>& rows() const { return rows_; }

private:
    static std::size_t hash(std::string_view s) { return std::hash<std::string_view>{}(s); }
    std::string text_;
    std::vector<Row> rows_;
    std::vector<std::uint32_t> slots_;  // row index + 1; 0 for an empty slot
    std::size_t mask_ = 0;
};

// Adds the readable rows (id, path, mtime, size) that s yields; a failed step
// ends them.
void add_rows(db::Stmt& s, StoredRows& rows) {
    sqlite3_stmt* st = s.get();
    while (s.step() == SQLITE_ROW) {
        const auto id = db::column_int(st, 0);
        const auto path = db::column_text(st, 1);
        const auto mtime = db::column_real(st, 2);
        const auto size = db::column_int(st, 3);
        if (!id || !path || !mtime || !size) continue;
        rows.add(*path, *id, *mtime, *size);
    }
}

// Every readable row of `files`, read in one query.
StoredRows read_stored_rows(sqlite3* db) {
    StoredRows rows;
    db::Stmt s = db::prepare(db, "SELECT id, path, mtime, size FROM files");
    if (s) {
        if (db::Stmt n = db::prepare(db, "SELECT max(id) - min(id) + 1 FROM files"); n && n.step() == SQLITE_ROW)
            rows.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(sqlite3_column_int64(n.get(), 0), 0, 1 << 24)));
        add_rows(s, rows);
    }
    rows.index();
    return rows;
}

// The readable rows below the stored path text (not its own row).
StoredRows read_rows_below(sqlite3* db, std::string_view text) {
    StoredRows rows;
    db::Stmt s = db::prepare(db, kRowsBelowSql);
    if (s) {
        const BelowRange below(text);
        s.bind(1, std::string_view(below.first));
        s.bind(2, std::string_view(below.past));
        add_rows(s, rows);
    }
    rows.index();
    return rows;
}

bool is_ascii(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (w & 0x8080808080808080ull) return false;
    }
    for (; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) & 0x80) return false;
    return true;
}

// The text under which a path is stored: the path itself when it is valid
// UTF-8 (the usual case, without a copy), else its lossy form kept in storage.
std::string_view path_text(const std::string& path, std::string& storage) {
    if (is_ascii(path) || text::is_valid_utf8(path)) return path;
    storage = text::to_utf8_lossy(path);
    return storage;
}

// "r/" for a root r, so that a stored path lies below r when it starts with it.
std::string below_prefix(const std::string& root_text) {
    if (!root_text.empty() && root_text.back() == '/') return root_text;
    return root_text + "/";
}

std::string folder_name(const std::string& root) {
    const std::string_view name = text::path_file_name(root);
    return text::to_utf8_lossy(name.empty() ? std::string_view(root) : name);
}

std::string join_names(const std::vector<std::string>& names) { return text::join(names, ", "); }

// Deletes the rows of rows that no walk saw and whose path lies below one of
// the prefixes; the number of rows deleted.
std::size_t delete_unseen(sqlite3* db, const StoredRows& rows, const std::vector<std::string>& prefixes) {
    db::Stmt del_file = db::prepare_persistent(db, "DELETE FROM files WHERE id = ?1");
    db::Stmt del_fts = db::prepare_persistent(db, "DELETE FROM fts WHERE rowid = ?1");
    std::size_t deleted = 0;
    for (const StoredRows::Row& row : rows.rows()) {
        if (row.seen) continue;
        const std::string_view path = rows.path(row);
        bool below = false;
        for (const auto& prefix : prefixes) {
            if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) {
                below = true;
                break;
            }
        }
        if (!below) continue;
        ++deleted;
        for (db::Stmt* s : {&del_file, &del_fts}) {
            if (!*s) continue;
            s->bind(1, row.id);
            s->step();
            s->reset();
        }
    }
    return deleted;
}

// Hands the scan's rows to the writer in walk order while the text of the
// files that have an extractor is extracted ahead of it on threads of its own
// (a row's other fields are cheap and are worked out on the caller's thread).
// At most kWindow entries are in hand at once, and at most kPreparedBytes of
// extracted text waits for the writer; files of more than kLargeFile bytes are
// extracted one at a time, so that reading ahead never holds several large
// files at once.
class RowPreparer {
public:
    static constexpr std::size_t kWindow = 256;
    static constexpr std::size_t kPreparedBytes = 64u << 20;
    static constexpr std::uint64_t kLargeFile = 8u << 20;
    static constexpr std::size_t kBatch = 32;

    RowPreparer() {
        const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 5u) - 1;
        for (unsigned i = 0; i < threads; ++i) {
            try {
                threads_.emplace_back([this] { run(); });
            } catch (const std::system_error&) {
                break;  // fewer threads; with none, text is extracted on the caller's thread
            }
        }
    }
    ~RowPreparer() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        work_.notify_all();
        for (auto& t : threads_) t.join();
    }
    RowPreparer(const RowPreparer&) = delete;
    RowPreparer& operator=(const RowPreparer&) = delete;

    bool full() const { return jobs_.size() >= kWindow; }

    // Takes the next entry to write. An entry whose text is not extracted needs
    // no thread: when nothing waits ahead of it, its row comes straight back to
    // be written now; otherwise it waits, ready, in its place.
    std::optional<IndexRow> add(const std::string& path, const FileMeta& meta) {
        IndexRow fields = index_row_fields(path, meta);
        const bool extract = fields.named && extracts_content(fields.ext, meta);
        if (!extract && jobs_.empty()) return fields;
        if (!extract || threads_.empty()) {
            if (extract) fields.content = extract_content(path, fields.ext, meta);
            std::lock_guard lock(mu_);
            push_ready(std::move(fields));
            return std::nullopt;
        }
        bool wake;
        {
            std::lock_guard lock(mu_);
            jobs_.push_back(Job{path, meta, std::move(fields), false});
            ++to_extract_;
            // Threads are woken once per batch of entries, not for each one.
            wake = to_extract_ % kBatch == 1;
        }
        if (wake) work_.notify_one();
        return std::nullopt;
    }

    // The oldest entry's row when it is ready (or, with wait, once it is; the
    // caller prepares it itself when no thread has taken it yet).
    std::optional<IndexRow> take(bool wait) {
        if (jobs_.empty()) return std::nullopt;  // only this thread adds and takes
        std::unique_lock lock(mu_);
        if (!jobs_.front().ready) {
            if (!wait) return std::nullopt;
            if (claim(jobs_.front())) {
                lock.unlock();
                extract(jobs_.front());
                lock.lock();
            } else {
                ready_.wait(lock, [&] { return jobs_.front().ready; });
            }
        }
        IndexRow row = std::move(jobs_.front().row);
        jobs_.pop_front();
        if (next_ > 0) --next_;
        const bool was_over = prepared_bytes_ >= kPreparedBytes;
        prepared_bytes_ -= text_bytes(row);
        if (was_over && prepared_bytes_ < kPreparedBytes) work_.notify_all();
        return row;
    }

private:
    struct Job {
        std::string path;
        FileMeta meta;
        IndexRow row;
        bool ready = false;
        bool claimed = false;  // its text is being extracted
    };

    static std::size_t text_bytes(const IndexRow& row) { return row.content ? row.content->size() : 0; }

    void push_ready(IndexRow row) {
        prepared_bytes_ += text_bytes(row);
        jobs_.push_back(Job{{}, {}, std::move(row), true});
    }

    // Claims job for the caller when its text is still to be extracted and
    // nobody has taken it (mu_ held).
    bool claim(Job& job) {
        if (job.ready || job.claimed) return false;
        job.claimed = true;
        --to_extract_;
        return true;
    }
    // The oldest job that still needs its text, claimed (mu_ held); null when
    // there is none.
    Job* claim_next() {
        while (next_ < jobs_.size() && !claim(jobs_[next_])) ++next_;
        if (next_ == jobs_.size()) return nullptr;
        return &jobs_[next_++];
    }

    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            work_.wait(lock, [&] { return stopping_ || (to_extract_ > 0 && prepared_bytes_ < kPreparedBytes); });
            if (stopping_) return;
            // Another thread only while a batch is left for it.
            if (to_extract_ > kBatch) work_.notify_one();
            Job* job = claim_next();
            if (!job) continue;
            lock.unlock();
            extract(*job);  // deque: the job stays put while others come and go
            lock.lock();
            if (job == &jobs_.front()) ready_.notify_one();
        }
    }

    // Extracts a claimed job's text (mu_ not held) and marks it ready.
    void extract(Job& job) {
        std::unique_lock one_at_a_time(large_file_, std::defer_lock);
        if (job.meta.size > kLargeFile) one_at_a_time.lock();
        std::optional<std::string> content = extract_content(job.path, job.row.ext, job.meta);
        if (one_at_a_time.owns_lock()) one_at_a_time.unlock();
        std::lock_guard lock(mu_);
        job.row.content = std::move(content);
        job.ready = true;
        prepared_bytes_ += text_bytes(job.row);
    }

    std::mutex mu_;
    std::condition_variable work_;   // threads: an entry to prepare, or the end
    std::condition_variable ready_;  // the writer: the oldest entry is ready
    std::mutex large_file_;
    std::deque<Job> jobs_;           // in the order added; the front is the oldest
    std::size_t next_ = 0;           // no job before this position still needs its text
    std::size_t to_extract_ = 0;     // jobs that need their text and are not claimed
    std::size_t prepared_bytes_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

void set_rescan_retry_delay(std::chrono::milliseconds delay) { g_retry_delay_ms = delay.count(); }
std::chrono::milliseconds rescan_retry_delay() { return std::chrono::milliseconds(g_retry_delay_ms.load()); }

void walk_folder(const std::string& folder,
                 const std::function<void(const std::string& path, const FileMeta& meta)>& yield) {
    const platform::WalkFilter filter = [](const platform::ListedEntry& e) {
        if (is_skipped_name(e.name)) return false;
        if (e.attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) return false;
        if ((e.attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (e.reparse_tag & REPARSE_TAG_NAME_SURROGATE_BIT))
            return false;
        return true;
    };
    const platform::WalkVisit visit = [&](const std::string& path, const FileMeta& meta) {
        // The entry may have turned into a link between the listing and its statx.
        if (is_link(meta)) return false;
        yield(path, meta);
        return true;
    };
    platform::walk_tree(folder, filter, visit);
}

bool sync_folder(IndexContext& ctx, const std::string& folder) {
    sqlite3* db = ctx.conn.get();
    std::string lossy;
    const std::string text(path_text(folder, lossy));
    StoredRows stored = read_rows_below(db, text);
    bool changed = false;
    walk_folder(folder, [&](const std::string& path, const FileMeta& meta) {
        if (StoredRows::Row* row = stored.find(path_text(path, lossy))) {
            row->seen = true;
            if (row_matches(row->mtime, row->size, meta)) return;
        }
        if (index_file(ctx, path, meta)) changed = true;
    });
    if (delete_unseen(db, stored, {below_prefix(text)}) != 0) changed = true;
    return changed;
}

void rescan_retry_thread_main(IndexSender sender) {
    std::this_thread::sleep_for(rescan_retry_delay());
    (void)sender.send(IndexMsg{IndexMsg::FullScan{true}});
}

FullScanSummary run_full_scan(const AppHandle& app, const IndexSender& sender, IndexContext& ctx,
                   std::uint32_t& retry_count, bool retry) {
    sqlite3* db = ctx.conn.get();
    if (!retry) retry_count = 0;

    std::uint64_t count_before;
    {
        auto status = app.shared().status.lock();
        count_before = status->count;
    }
    publish_status(app, [&](Status& s) {
        s.indexing = true;
        s.first_indexing = count_before == 0 && !retry;
        s.indexed_so_far = 0;
        s.message = status_line(s, "Indexing…");
    });
    ProgressThrottle throttle;
    throttle.last_report = std::chrono::steady_clock::now();

    // The stored rows are read on a thread of their own while the walk starts
    // listing; the writing connection is used again only once they are in.
    StoredRows existing;
    std::thread reader;
    try {
        reader = std::thread([&] { existing = read_stored_rows(db); });
    } catch (const std::system_error&) {
        existing = read_stored_rows(db);
    }
    struct JoinOnExit {
        std::thread& t;
        ~JoinOnExit() {
            if (t.joinable()) t.join();
        }
    } join_reader{reader};
    bool begun = false;
    const auto begin_writes = [&] {
        if (begun) return;
        begun = true;
        if (reader.joinable()) reader.join();
        (void)db::exec(db, "BEGIN");
    };

    std::vector<std::string> missing;
    std::vector<std::string> walked_roots;
    std::uint64_t walked = 0;
    std::uint64_t failed = 0;
    std::int32_t pending = 0;
    std::string lossy;

    // Entries to write go through the preparer and are written in walk order.
    RowPreparer rows;
    const auto write = [&](const IndexRow& row) {
        if (write_index_row(ctx, row)) {
            ++pending;
        } else {
            ++failed;
        }
        if (pending >= 250) {
            (void)db::exec(db, "COMMIT; BEGIN");
            pending = 0;
        }
    };

    // Every folder listed is handed to the watcher, which watches those it has
    // no watch for (one that could not be read when it reached it, say), a
    // batch at a time.
    std::vector<std::string> listed;
    const auto hand_to_watcher = [&] {
        if (listed.empty()) return;
        if (auto watcher = app.shared().watcher.lock(); *watcher) (*watcher)->watch_listed(listed);
        listed.clear();
    };

    for (const std::string& root : ctx.roots) {
        if (!platform::can_list_folder(root)) {
            missing.push_back(folder_name(root));
            continue;
        }
        walked_roots.push_back(text::to_utf8_lossy(root));
        listed.push_back(root);
        walk_folder(root, [&](const std::string& path, const FileMeta& meta) {
            if (meta.attributes & FILE_ATTRIBUTE_DIRECTORY) {
                listed.push_back(path);
                if (listed.size() >= kWatchBatch) hand_to_watcher();
            }
            begin_writes();
            const std::string_view p = path_text(path, lossy);
            ++walked;
            if (walked % 200 == 0) report_index_progress(throttle, app, walked);
            if (StoredRows::Row* row = existing.find(p)) {
                row->seen = true;
                if (row_matches(row->mtime, row->size, meta)) return;
            }
            if (auto now = rows.add(path, meta)) write(*now);
            while (auto ready = rows.take(rows.full())) write(*ready);
        });
    }
    while (auto ready = rows.take(true)) write(*ready);
    hand_to_watcher();

    // Rows of entries no longer found below a walked root. Rows below a root
    // that could not be listed, and rows below no root, stay.
    begin_writes();
    {
        std::vector<std::string> prefixes;
        for (const auto& r : walked_roots) prefixes.push_back(below_prefix(r));
        delete_unseen(db, existing, prefixes);
    }
    (void)db::exec(db, "COMMIT");

    report_index_progress(throttle, app, walked);
    const std::uint64_t count = reload_name_index(app);

    std::string message;
    if (!missing.empty()) {
        message = "Can't open " + join_names(missing) + " yet";
    } else if (failed != 0) {
        message = format_thousands(walked - failed) + " items indexed, " + format_thousands(failed) +
                  " could not be saved";
    } else {
        message = format_thousands(walked) + " items indexed · Alt+Space to search";
    }
    publish_status(app, [&](Status& s) {
        s.indexing = false;
        s.first_indexing = false;
        s.count = count;
        s.blocked = missing;
        s.message = status_line(s, message);
    });

    if (!missing.empty() && retry_count < kMaxRetriesInARow) {
        ++retry_count;
        try {
            std::thread(rescan_retry_thread_main, sender).detach();
        } catch (const std::system_error&) {
            // No retry thread: the chain ends here, and the next request starts a new one.
            --retry_count;
        }
    }
    return {walked, failed, missing.size()};
}

}  // namespace nalvo
