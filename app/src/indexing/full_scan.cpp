#include "indexing/full_scan.h"

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_start.h"
#include "db/sqlite.h"
#include "extract/index_writer.h"
#include "indexing/index_channel.h"
#include "indexing/row_preparer.h"
#include "indexing/stored_rows.h"
#include "platform/dir_walker.h"
#include "state/shared.h"
#include "state/status.h"
#include "text/join.h"
#include "text/name_rules.h"
#include "text/path.h"
#include "text/unicode.h"

namespace nalvo {

namespace {

std::atomic<std::int64_t> g_retry_delay_ms{15000};

// Folders handed to the watcher at a time during a full scan.
constexpr std::size_t kWatchBatch = 4096;

// The text under which a path is stored: the path itself when it is valid
// UTF-8 (the usual case, without a copy), else its lossy form kept in storage.
std::string_view path_text(const std::string& path, std::string& storage) {
    if (text::is_valid_utf8(path)) return path;
    storage = text::to_utf8_lossy(path);
    return storage;
}

std::string folder_name(const std::string& root) {
    const std::string_view name = text::path_file_name(root);
    return text::to_utf8_lossy(name.empty() ? std::string_view(root) : name);
}

std::string join_names(const std::vector<std::string>& names) { return text::join(names, ", "); }

// Publishes that a scan has begun: "Indexing…", with the first indexing's
// form when the index was empty and the scan is not a retry.
void publish_scan_started(const AppHandle& app, bool retry) {
    publish_status(app, [&](Status& s) {
        s.indexing = true;
        s.first_indexing = s.count == 0 && !retry;
        s.indexed_so_far = 0;
        s.message = status_line(s, "Indexing…");
    });
}

// One full scan's walk of the roots and its writes, in one transaction
// committed every 250 saved entries. The stored rows are read on a thread of
// their own while the walk starts listing; the writing connection is used
// again only once they are in. Entries to write go through the preparer and
// are written in walk order. Every folder listed is handed to the watcher,
// which watches those it has no watch for (one that could not be read when it
// reached it, say), a batch at a time. Lives on the indexer thread for one
// scan.
class ScanWalk {
public:
    ScanWalk(const AppHandle& app, IndexContext& ctx) : app_(app), ctx_(ctx), db_(ctx.conn.get()) {}
    ScanWalk(const ScanWalk&) = delete;
    ScanWalk& operator=(const ScanWalk&) = delete;

    // Walks root and writes what is new or changed below it; a root that
    // cannot be listed is only named among the missing.
    void walk_root(const std::string& root) {
        if (!platform::can_list_folder(root)) {
            missing_.push_back(folder_name(root));
            return;
        }
        walked_roots_.push_back(text::to_utf8_lossy(root));
        listed_.push_back(root);
        walk_folder(root, [&](const std::string& path, const FileMeta& meta) { visit(path, meta); });
    }

    // Writes the rows still in hand, hands the last folders to the watcher,
    // deletes the rows of entries no longer found below a walked root (rows
    // below a root that could not be listed, and rows below no root, stay),
    // commits and reports the final progress.
    void finish() {
        while (auto ready = rows_.take(true)) write(*ready);
        hand_to_watcher();
        begin_writes();
        {
            std::vector<std::string> prefixes;
            for (const auto& r : walked_roots_) prefixes.push_back(below_prefix(r));
            delete_unseen(db_, stored_, prefixes);
        }
        (void)db::exec(db_, "COMMIT");
        report_index_progress(throttle_, app_, walked_);
    }

    std::uint64_t walked() const { return walked_; }
    std::uint64_t failed() const { return failed_; }
    // The names of the roots that could not be listed.
    const std::vector<std::string>& missing() const { return missing_; }

private:
    // One entry of the walk: counted, its folder handed on, and its row
    // written unless it matches the stored one.
    void visit(const std::string& path, const FileMeta& meta) {
        if (meta.attributes & FILE_ATTRIBUTE_DIRECTORY) {
            listed_.push_back(path);
            if (listed_.size() >= kWatchBatch) hand_to_watcher();
        }
        begin_writes();
        const std::string_view p = path_text(path, lossy_);
        ++walked_;
        if (walked_ % 200 == 0) report_index_progress(throttle_, app_, walked_);
        if (StoredRows::Row* row = stored_.find(p)) {
            row->seen = true;
            if (row_matches(row->mtime, row->size, meta)) return;
        }
        if (auto now = rows_.add(path, meta)) write(*now);
        while (auto ready = rows_.take(rows_.full())) write(*ready);
    }

    // The stored rows' reader, or none when no thread could be started and
    // they were read here.
    std::jthread start_reading() {
        auto reader = start_thread([this] { stored_ = read_stored_rows(db_); });
        if (reader) return std::move(reader).value();
        stored_ = read_stored_rows(db_);
        return {};
    }

    // Once, before the first write: waits for the stored rows and begins the
    // transaction.
    void begin_writes() {
        if (begun_) return;
        begun_ = true;
        if (reader_.joinable()) reader_.join();
        (void)db::exec(db_, "BEGIN");
    }

    void write(const IndexRow& row) {
        if (write_index_row(ctx_, row)) {
            ++pending_;
        } else {
            ++failed_;
        }
        if (pending_ >= 250) {
            (void)db::exec(db_, "COMMIT; BEGIN");
            pending_ = 0;
        }
    }

    void hand_to_watcher() {
        if (listed_.empty()) return;
        if (auto watcher = app_.shared().watcher.lock(); *watcher) (*watcher)->watch_listed(listed_);
        listed_.clear();
    }

    const AppHandle& app_;
    IndexContext& ctx_;
    sqlite3* const db_;
    ProgressThrottle throttle_{std::chrono::steady_clock::now()};
    StoredRows stored_;
    std::jthread reader_ = start_reading();  // after stored_, which it fills
    bool begun_ = false;
    std::vector<std::string> missing_;
    std::vector<std::string> walked_roots_;
    std::uint64_t walked_ = 0;
    std::uint64_t failed_ = 0;
    std::int32_t pending_ = 0;
    std::string lossy_;
    RowPreparer rows_;
    std::vector<std::string> listed_;  // folders not yet handed to the watcher
};

// The status line a scan ends with.
std::string scan_end_message(const std::vector<std::string>& missing, std::uint64_t walked, std::uint64_t failed) {
    if (!missing.empty()) return "Can't open " + join_names(missing) + " yet";
    if (failed != 0)
        return format_thousands(walked - failed) + " items indexed, " + format_thousands(failed) +
               " could not be saved";
    return format_thousands(walked) + " items indexed · Alt+Space to search";
}

void publish_scan_ended(const AppHandle& app, std::uint64_t count, const std::vector<std::string>& missing,
                        const std::string& message) {
    publish_status(app, [&](Status& s) {
        s.indexing = false;
        s.first_indexing = false;
        s.count = count;
        s.blocked = missing;
        s.message = status_line(s, message);
    });
}

// Starts a retry thread unless kMaxRetriesInARow were scheduled in a row.
void schedule_retry(const IndexSender& sender, std::uint32_t& retry_count) {
    if (retry_count >= kMaxRetriesInARow) return;
    ++retry_count;
    // Without a retry thread the chain ends here, and the next request starts a new one.
    if (!start_detached([s = sender]() mutable { rescan_retry_thread_main(std::move(s)); })) --retry_count;
}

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
    if (!retry) retry_count = 0;
    publish_scan_started(app, retry);
    ScanWalk scan(app, ctx);
    for (const std::string& root : ctx.roots) scan.walk_root(root);
    scan.finish();
    const std::uint64_t count = reload_name_index(app);
    publish_scan_ended(app, count, scan.missing(), scan_end_message(scan.missing(), scan.walked(), scan.failed()));
    if (!scan.missing().empty()) schedule_retry(sender, retry_count);
    return {scan.walked(), scan.failed(), scan.missing().size()};
}

}  // namespace nalvo
