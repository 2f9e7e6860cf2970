#include "indexing/indexer.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <unordered_set>

#include "base/page_memory.h"
#include "db/sqlite.h"
#include "extract/file_meta.h"
#include "extract/index_writer.h"
#include "indexing/full_scan.h"
#include "indexing/gone_rows.h"
#include "indexing/index_channel.h"
#include "platform/fs_watcher.h"
#include "state/shared.h"
#include "state/status.h"
#include "text/name_rules.h"
#include "text/path.h"
#include "text/unicode.h"

namespace nalvo {

namespace {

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

struct BatchStatements {
    GoneRowsQuery gone_rows;
    db::Stmt delete_file;
    db::Stmt delete_fts;
    db::Stmt select_row;
};

// Deletes the rows of a path that is gone and of everything below it; true
// when there were rows.
bool delete_gone(BatchStatements& st, const std::string& p) {
    const std::vector<std::int64_t> ids = st.gone_rows.ids(p);
    for (const std::int64_t id : ids) {
        for (db::Stmt* s : {&st.delete_file, &st.delete_fts}) {
            if (!*s) continue;
            s->bind(1, id);
            s->step();
            s->reset();
        }
    }
    return !ids.empty();
}

// True when p lies below one of the gone paths whose rows, and the rows below
// them, were deleted already in this batch.
bool below_deleted(const std::unordered_set<std::string>& deleted, std::string_view p) {
    for (std::size_t i = p.find('/', 1); i != std::string_view::npos; i = p.find('/', i + 1))
        if (deleted.count(std::string(p.substr(0, i)))) return true;
    return false;
}

struct StoredState {
    double mtime;
    std::int64_t size;
};

std::optional<StoredState> stored_state(BatchStatements& st, const std::string& p) {
    db::Stmt& s = st.select_row;
    if (!s) return std::nullopt;
    s.bind(1, std::string_view(p));
    std::optional<StoredState> out;
    if (s.step() == SQLITE_ROW) {
        const auto mtime = db::column_real(s.get(), 0);
        const auto size = db::column_int(s.get(), 1);
        if (mtime && size) out = StoredState{*mtime, *size};
    }
    s.reset();
    return out;
}

}  // namespace

void run_change_batch(const AppHandle& app, IndexReceiver& receiver, IndexContext& ctx,
                      std::deque<IndexMsg>& postponed, std::vector<std::string> first_paths) {
    // 1. Collect for one second.
    std::vector<std::string> batch = std::move(first_paths);
    const auto deadline = std::chrono::steady_clock::now() + kBatchWindow;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::optional<IndexMsg> msg;
        if (receiver.recv_until(deadline, msg) != RecvStatus::Message) break;
        if (auto* paths = std::get_if<IndexMsg::Paths>(&msg->value)) {
            for (auto& p : paths->paths) batch.push_back(std::move(p));
            continue;
        }
        const bool full_scan = std::holds_alternative<IndexMsg::FullScan>(msg->value);
        postponed.push_back(std::move(*msg));
        if (full_scan) break;
    }

    sqlite3* db = ctx.conn.get();
    (void)db::exec(db, "BEGIN");
    // The statements are finalized before the commit.
    auto statements = std::make_unique<BatchStatements>(BatchStatements{
        GoneRowsQuery(db),
        db::prepare(db, "DELETE FROM files WHERE id = ?1"),
        db::prepare(db, "DELETE FROM fts WHERE rowid = ?1"),
        db::prepare(db, "SELECT mtime, size FROM files WHERE path = ?1"),
    });
    BatchStatements& st = *statements;

    // 3. Only the first of several equal paths. The rest are handled in byte
    // order, so that a folder comes before everything below it: once a gone
    // folder's rows are deleted, the gone paths below it (one for each file of
    // a deleted tree) have nothing left to delete and are passed over.
    std::vector<std::string> unique;
    {
        std::unordered_set<std::string> keys;
        for (std::string& path : batch)
            if (keys.insert(component_key(path)).second) unique.push_back(std::move(path));
    }
    std::sort(unique.begin(), unique.end());

    bool changed = false;
    std::unordered_set<std::string> deleted;
    for (const std::string& path : unique) {
        // 4a. The root the path lies below; a root itself is never handled.
        const std::string* root = root_of(ctx.roots, path);
        if (!root) continue;

        // 4b. The skip rule, for every component below the root.
        const std::vector<std::string_view> comps = text::path_components(path);
        const std::size_t first_below = text::component_count(*root);
        bool skipped = false;
        for (std::size_t i = first_below; i < comps.size() && !skipped; ++i) skipped = is_skipped_name(comps[i]);
        if (skipped) continue;

        // 4c. Hidden, system and link levels from the root's child down to the
        // path itself; a level that cannot be read is passed over. 4d. The
        // path's own metadata is the last level's.
        std::optional<FileMeta> own;
        std::string level = *root;
        for (std::size_t i = first_below; i < comps.size() && !skipped; ++i) {
            if (level.empty() || level.back() != '/') level += '/';
            level += comps[i];
            const auto m = read_file_meta(level, false);
            if (m && excluded_level(*m)) skipped = true;
            if (i + 1 == comps.size()) own = m;
        }
        if (skipped) continue;

        std::string p = text::to_utf8_lossy(path);
        if (!own) {
            // 5. Gone: its row and the rows of everything below it.
            if (below_deleted(deleted, p)) continue;
            if (delete_gone(st, p)) changed = true;
            deleted.insert(std::move(p));
            continue;
        }

        // 6. Existing: rewritten when its mtime or size differs from its row.
        const FileMeta& m = *own;
        const auto row = stored_state(st, p);
        if (row && row->mtime == stored_mtime(m.last_write) && row->size == static_cast<std::int64_t>(m.size))
            continue;
        if (index_file(ctx, path, m)) changed = true;
        if (!row && (m.attributes & FILE_ATTRIBUTE_DIRECTORY) && !is_link(m)) {
            // A new folder (created or moved in) is written whole.
            walk_folder(path, [&](const std::string& entry, const FileMeta& meta) { (void)index_file(ctx, entry, meta); });
        }
    }
    statements.reset();
    (void)db::exec(db, "COMMIT");

    if (!changed) return;
    const std::uint64_t count = reload_name_index(app);
    publish_status(app, [count](Status& s) {
        s.count = count;
        if (!s.indexing) s.message = format_thousands(count) + " items indexed · Alt+Space to search";
    });
    (void)app.emit("index-changed", "null");
}

std::string live_updates_limited_text() {
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(platform::kUnwatchedRescanInterval).count();
    return "Live updates are limited: the system's limit on watched folders is reached, so some folders are "
           "checked every " +
           std::to_string(minutes) + " minutes";
}

void indexer_thread_main(AppHandle app, IndexReceiver receiver, IndexSender sender, IndexContext ctx) {
    std::deque<IndexMsg> postponed;
    std::uint32_t retry_count = 0;
    bool notice_due = false;  // live updates are limited, and that is not yet said
    for (;;) {
        std::optional<IndexMsg> msg;
        if (!postponed.empty()) {
            msg = std::move(postponed.front());
            postponed.pop_front();
        } else {
            if (notice_due && receiver.recv_until(std::chrono::steady_clock::now(), msg) == RecvStatus::Timeout) {
                notice_due = false;
                publish_status(app, [](Status& s) { s.message = live_updates_limited_text(); });
            }
            if (!msg) msg = receiver.recv();
            if (!msg) return;
        }
        if (auto* paths = std::get_if<IndexMsg::Paths>(&msg->value)) {
            run_change_batch(app, receiver, ctx, postponed, std::move(paths->paths));
        } else if (auto* scan = std::get_if<IndexMsg::FullScan>(&msg->value)) {
            (void)run_full_scan(app, sender, ctx, retry_count, scan->retry);
        } else {
            notice_due = true;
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
