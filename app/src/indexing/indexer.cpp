#include "indexing/indexer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/page_memory.h"
#include "db/sqlite.h"
#include "extract/file_meta.h"
#include "extract/index_writer.h"
#include "extract/path_open.h"
#include "indexing/full_scan.h"
#include "indexing/gone_rows.h"
#include "indexing/index_channel.h"
#include "indexing/stored_rows.h"
#include "state/shared.h"
#include "state/status.h"
#include "text/name_rules.h"
#include "text/path.h"
#include "text/unicode.h"

namespace nalvo {

namespace {

std::atomic<std::int64_t> g_batch_window_ms{1000};

// A key equal for paths with equal components.
std::string component_key(std::string_view path) {
    std::string key;
    key.reserve(path.size() + 2);
    for (const std::string_view c : text::path_components(path)) {
        key += c;
        key += '\0';
    }
    return key;
}

// The first root that the path lies strictly below, or nothing.
const std::string* root_of(const std::vector<std::string>& roots, std::string_view path) {
    for (const std::string& r : roots)
        if (text::path_starts_with(path, r) && !text::paths_equal(path, r)) return &r;
    return nullptr;
}

bool excluded_level(const FileMeta& m) {
    return (m.attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) || is_link(m);
}

// Reads the metadata of each level below root on the way to a path (its
// components from first_below on) without following links, top down, each
// level examined and opened relative to the one above it, so that a path of
// any length is reached. False when a level is hidden, system or a link; own
// is then the path's own metadata, none when it cannot be read (a level that
// cannot be read is passed over, and nothing below it can be read either).
bool read_levels(const std::string& root, const std::vector<std::string_view>& comps, std::size_t first_below,
                 std::optional<FileMeta>& own) {
    int dir = open_path(root, O_PATH | O_DIRECTORY | O_CLOEXEC);  // a root that is a link is followed
    bool kept = true;
    for (std::size_t i = first_below; i < comps.size(); ++i) {
        const std::string name(comps[i]);
        struct stat st;
        std::optional<FileMeta> m;
        if (dir >= 0 && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) m = file_meta_of(st, name);
        if (m && excluded_level(*m)) {
            kept = false;
            break;
        }
        if (i + 1 == comps.size()) {
            own = m;
            break;
        }
        const int next = dir >= 0 ? ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
        if (dir >= 0) ::close(dir);
        dir = next;
    }
    if (dir >= 0) ::close(dir);
    return kept;
}

struct BatchStatements {
    GoneRowsQuery gone_rows;
    RowDeleter deleter;
    db::Stmt select_row;
};

// Deletes the rows of a path that is gone and of everything below it; true
// when there were rows.
bool delete_gone(BatchStatements& st, const std::string& p) {
    const std::vector<std::int64_t> ids = st.gone_rows.ids(p);
    for (const std::int64_t id : ids) st.deleter.remove(id);
    return !ids.empty();
}

// True when p lies below one of the paths of done: gone paths whose rows, and
// the rows below them, were deleted already in this batch, or folders whose
// rows below were brought into line with the disk.
bool below_one_of(const std::unordered_set<std::string>& done, std::string_view p) {
    for (std::size_t i = p.find('/', 1); i != std::string_view::npos; i = p.find('/', i + 1))
        if (done.count(std::string(p.substr(0, i)))) return true;
    return false;
}

struct StoredState {
    double mtime;
    std::int64_t size;
    bool is_dir;
};

std::optional<StoredState> stored_state(BatchStatements& st, const std::string& p) {
    db::Stmt& s = st.select_row;
    if (!s) return std::nullopt;
    s.bind(1, std::string_view(p));
    std::optional<StoredState> out;
    if (s.step() == SQLITE_ROW) {
        const auto mtime = db::column_real(s.get(), 0);
        const auto size = db::column_int(s.get(), 1);
        const auto is_dir = db::column_int(s.get(), 2);
        if (mtime && size && is_dir) out = StoredState{*mtime, *size, *is_dir != 0};
    }
    s.reset();
    return out;
}

// The paths of one change batch, and the folders among them that the watcher
// saw appear (by component key).
struct CollectedPaths {
    std::vector<std::string> paths;
    std::unordered_set<std::string> new_folders;
};

// Collects further path lists for the batch window after first. A full-scan
// request ends the collection and is put on postponed; a WatchLimited message
// is put there too, and the collection goes on.
CollectedPaths collect_batch(IndexReceiver& receiver, std::deque<IndexMsg>& postponed, IndexMsg::Paths first) {
    CollectedPaths batch{std::move(first.paths), {}};
    for (const auto& f : first.new_folders) batch.new_folders.insert(component_key(f));
    const auto deadline = std::chrono::steady_clock::now() + batch_window();
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::optional<IndexMsg> msg;
        if (receiver.recv_until(deadline, msg) != RecvStatus::Message) break;
        if (auto* paths = std::get_if<IndexMsg::Paths>(&msg->value)) {
            for (auto& p : paths->paths) batch.paths.push_back(std::move(p));
            for (const auto& f : paths->new_folders) batch.new_folders.insert(component_key(f));
            continue;
        }
        const bool full_scan = std::holds_alternative<IndexMsg::FullScan>(msg->value);
        postponed.push_back(std::move(*msg));
        if (full_scan) break;
    }
    return batch;
}

// Only the first of several equal paths, the rest in byte order, so that a
// folder comes before everything below it: once a gone folder's rows are
// deleted, the gone paths below it (one for each file of a deleted tree) have
// nothing left to delete and are passed over, and once a folder's rows below
// are in line with the disk, so are the paths below it.
std::vector<std::string> unique_in_byte_order(std::vector<std::string> paths) {
    std::vector<std::string> unique;
    {
        std::unordered_set<std::string> keys;
        for (std::string& path : paths)
            if (keys.insert(component_key(path)).second) unique.push_back(std::move(path));
    }
    std::sort(unique.begin(), unique.end());
    return unique;
}

// Brings the index into line with what each path of a batch now is on disk,
// one path at a time in the order unique_in_byte_order gives, inside the
// caller's transaction. Lives on the indexer thread for one batch; its
// statements are finalized when it goes, which is before the commit.
class BatchApplier {
public:
    BatchApplier(IndexContext& ctx, const std::unordered_set<std::string>& new_folders)
        : ctx_(ctx),
          new_folders_(new_folders),
          st_{
              GoneRowsQuery(ctx.conn.get()),
              RowDeleter(ctx.conn.get()),
              db::prepare(ctx.conn.get(), "SELECT mtime, size, is_dir FROM files WHERE path = ?1"),
          } {}
    BatchApplier(const BatchApplier&) = delete;
    BatchApplier& operator=(const BatchApplier&) = delete;

    void apply(const std::string& path) {
        if (const std::string* root = root_of(ctx_.roots, path)) {
            apply_below_root(path, *root);
        } else {
            apply_root(path);
        }
    }

    // Whether a row was written or deleted.
    bool changed() const { return changed_; }

private:
    // A path that lies below no root. A root itself is handled only when it
    // went away (deleted, or moved away), which takes its rows as a gone
    // folder's go, or when the watcher saw it appear again, which reads it
    // whole; any other such path is passed over.
    void apply_root(const std::string& path) {
        for (const std::string& r : ctx_.roots) {
            if (!text::paths_equal(path, r)) continue;
            std::string p = text::to_utf8_lossy(r);
            const auto m = read_file_meta(r, true);  // a root that is a link is followed
            if (!m || !(m->attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                if (delete_gone(st_, p)) changed_ = true;
                deleted_.insert(std::move(p));
            } else if (appeared(path)) {
                if (sync_folder(ctx_, r)) changed_ = true;
                synced_.insert(std::move(p));
            }
            break;
        }
    }

    // A path below root: passed over when the skip rule rejects a component
    // below the root, or when a level from the root's child down to the path
    // itself is hidden, system or a link (a level that cannot be read is
    // passed over); otherwise gone or existing by the last level's metadata.
    void apply_below_root(const std::string& path, const std::string& root) {
        const std::vector<std::string_view> comps = text::path_components(path);
        const std::size_t first_below = text::component_count(root);
        for (std::size_t i = first_below; i < comps.size(); ++i)
            if (is_skipped_name(comps[i])) return;
        std::optional<FileMeta> own;
        if (!read_levels(root, comps, first_below, own)) return;
        std::string p = text::to_utf8_lossy(path);
        if (!own) {
            apply_gone(std::move(p));
        } else if (!below_one_of(synced_, p)) {
            apply_existing(path, std::move(p), *own);
        }
    }

    // Gone: its row and the rows of everything below it go, unless a gone
    // folder above it took them already.
    void apply_gone(std::string p) {
        if (below_one_of(deleted_, p)) return;
        if (delete_gone(st_, p)) changed_ = true;
        deleted_.insert(std::move(p));
    }

    // Existing: rewritten when its mtime or size differs from its row. A
    // folder that has no row, or that the watcher saw appear (created or
    // moved in, perhaps where another one of its name was moments before), is
    // read whole: rows below it that the disk does not hold go. So do the rows
    // below an entry that was a folder and is none now. A folder that only
    // changed is not walked.
    void apply_existing(const std::string& path, std::string p, const FileMeta& m) {
        const bool is_folder = (m.attributes & FILE_ATTRIBUTE_DIRECTORY) && !is_link(m);
        const auto row = stored_state(st_, p);
        if (!row || !row_matches(row->mtime, row->size, m) || row->is_dir != is_folder) {
            if (index_file(ctx_, path, m)) changed_ = true;
        }
        const bool new_folder = is_folder && (!row || appeared(path));
        if (new_folder || (row && row->is_dir && !is_folder)) {
            if (sync_folder(ctx_, path)) changed_ = true;
            synced_.insert(std::move(p));
        }
    }

    bool appeared(const std::string& path) const { return new_folders_.count(component_key(path)) != 0; }

    IndexContext& ctx_;
    const std::unordered_set<std::string>& new_folders_;  // by component key
    BatchStatements st_;
    std::unordered_set<std::string> deleted_;  // gone paths whose rows, and those below, went
    std::unordered_set<std::string> synced_;   // folders whose rows below are in line with the disk
    bool changed_ = false;
};

// After a batch that changed the index: reloads the name index, publishes
// the count and tells the pages.
void publish_index_changed(const AppHandle& app) {
    const std::uint64_t count = reload_name_index(app);
    publish_status(app, [count](Status& s) {
        s.count = count;
        if (!s.indexing) s.message = status_line(s, format_thousands(count) + " items indexed · Alt+Space to search");
    });
    (void)app.emit("index-changed", "null");
}

}  // namespace

void set_batch_window(std::chrono::milliseconds window) { g_batch_window_ms = window.count(); }
std::chrono::milliseconds batch_window() { return std::chrono::milliseconds(g_batch_window_ms.load()); }

void run_change_batch(const AppHandle& app, IndexReceiver& receiver, IndexContext& ctx,
                      std::deque<IndexMsg>& postponed, IndexMsg::Paths first) {
    CollectedPaths batch = collect_batch(receiver, postponed, std::move(first));
    sqlite3* db = ctx.conn.get();
    (void)db::exec(db, "BEGIN");
    bool changed;
    {
        BatchApplier applier(ctx, batch.new_folders);
        for (const std::string& path : unique_in_byte_order(std::move(batch.paths))) applier.apply(path);
        changed = applier.changed();
    }
    (void)db::exec(db, "COMMIT");
    if (changed) publish_index_changed(app);
}

void indexer_thread_main(AppHandle app, IndexReceiver receiver, IndexSender sender, IndexContext ctx) {
    std::deque<IndexMsg> postponed;
    std::uint32_t retry_count = 0;
    for (;;) {
        std::optional<IndexMsg> msg;
        if (!postponed.empty()) {
            msg = std::move(postponed.front());
            postponed.pop_front();
        } else {
            msg = receiver.recv();
            if (!msg) return;
        }
        if (auto* paths = std::get_if<IndexMsg::Paths>(&msg->value)) {
            run_change_batch(app, receiver, ctx, postponed, std::move(*paths));
        } else if (auto* scan = std::get_if<IndexMsg::FullScan>(&msg->value)) {
            (void)run_full_scan(app, sender, ctx, retry_count, scan->retry);
        } else {
            const bool limited = std::get<IndexMsg::WatchLimited>(msg->value).limited;
            publish_status(app, [limited](Status& s) { set_live_updates_limited(s, limited); });
            continue;
        }
        // What the batch or scan held (the rows read, the texts extracted, the
        // pages in the writing connection's cache) goes back to the system
        // rather than waiting for the next one.
        (void)sqlite3_db_release_memory(ctx.conn.get());
        give_back_free_heap();
    }
}

}  // namespace nalvo
