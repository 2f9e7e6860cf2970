/*
 * Opens the search index and starts the thread that keeps it current. start_indexing opens the
 * database twice, one connection for the in-memory name index and one for the indexer's writes.
 * The name index, a sender and the watcher stay in the shared state, while the receiver and the
 * writing connection move into the indexer thread. When either open fails, the status stays not
 * started, so a later call begins again from the top.
 */
#include "indexing/index_start.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/thread_start.h"
#include "db/index_db.h"
#include "extract/file_meta.h"
#include "indexing/index_channel.h"
#include "indexing/indexer.h"
#include "platform/fs_watcher.h"
#include "platform/known_folders.h"
#include "search/name_index.h"
#include "state/shared.h"
#include "state/status.h"
#include "text/name_rules.h"
#include "text/path.h"

namespace nalvo {

namespace {

constexpr const char* kDataFolderName = "Korvanti Nalvo";

// Without a local data folder the temporary folder serves as the base. The slash is added only
// when missing, so a base of "/x" and one of "/x/" give the same path.
std::string data_dir_path() {
    const auto local = platform::known_folder(platform::KnownFolder::LocalAppData);
    std::string base = local ? *local : platform::temp_dir();
    if (base.empty() || base.back() != '/') base += '/';
    return base + kDataFolderName;
}

// Path order: component by component, each by its exact bytes; a path before
// every longer path that begins with the same components.
bool path_less(const std::string& a, const std::string& b) {
    const auto ca = text::path_components(a);
    const auto cb = text::path_components(b);
    for (std::size_t i = 0; i < ca.size() && i < cb.size(); ++i) {
        // Compared as whole text, "/a b" would sort before "/a/c", because a space is less than a
        // slash. By components "a" comes before "a b", so "/a/c" is first.
        if (const int c = ca[i].compare(cb[i]); c != 0) return c < 0;
    }
    return ca.size() < cb.size();
}

}  // namespace

std::string index_db_path() { return data_dir_path() + "/index.sqlite"; }

std::string user_data_dir() {
    const std::string dir = data_dir_path();
    // With an error code the call reports a failure without throwing; the path is returned either
    // way.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

std::uint64_t profile_base_depth() {
    const auto profile = platform::known_folder(platform::KnownFolder::Profile);
    return profile ? text::component_count(*profile) : 0;
}

std::vector<std::string> order_roots(std::vector<std::string> folders) {
    // Sorting puts identical paths next to each other, so comparing each one with the last kept is
    // enough to drop repeats.
    std::stable_sort(folders.begin(), folders.end(), path_less);
    std::vector<std::string> unique;
    for (auto& f : folders)
        if (unique.empty() || !text::paths_equal(unique.back(), f)) unique.push_back(std::move(f));
    std::vector<std::string> roots;
    for (std::size_t i = 0; i < unique.size(); ++i) {
        // A root inside another would have its entries walked twice. Of "/h/Docs" and
        // "/h/Docs/Work" only the first is kept.
        bool inside = false;
        for (std::size_t j = 0; j < unique.size() && !inside; ++j)
            inside = j != i && text::path_starts_with(unique[i], unique[j]) && !text::paths_equal(unique[i], unique[j]);
        if (!inside) roots.push_back(unique[i]);
    }
    return roots;
}

std::vector<std::string> choose_roots() {
    std::vector<std::string> kept;
    for (const auto which : {platform::KnownFolder::Desktop, platform::KnownFolder::Documents,
                             platform::KnownFolder::Downloads}) {
        const auto folder = platform::known_folder(which);
        if (!folder) continue;
        const auto meta = read_file_meta(*folder, true);
        // A folder that is unreadable, not a directory or a link is passed over, so the result may
        // be empty.
        if (!meta || !(meta->attributes & FILE_ATTRIBUTE_DIRECTORY) || is_link(*meta)) continue;
        kept.push_back(*folder);
    }
    return order_roots(std::move(kept));
}

void start_indexing(const AppHandle& app) {
    Shared& shared = app.shared();
    {
        auto status = shared.status.lock();
        // Makes repeated calls cheap. The lock is released long before started is set below, so
        // calls must not overlap.
        if (status->started) return;
    }
    const std::string db_path = index_db_path();
    const std::uint64_t base_depth = profile_base_depth();

    const auto open_failed = [&](const Error& e) {
        publish_status(app, [&](Status& s) { s.message = "Couldn't open the search index: " + e.text; });
    };

    auto reading = open_index_db(db_path);
    if (!reading) return open_failed(reading.error());
    NameIndex index;
    index.conn = std::move(reading.value());
    index.base_depth = base_depth;
    load_name_index(index);
    // Taken now, because index is moved from below.
    const std::uint64_t loaded = index.entries.size();
    {
        auto stored = shared.name_index.lock();
        *stored = std::move(index);
    }

    std::vector<std::string> roots = choose_roots();
    // If this open fails, the name index stored above remains until a later call replaces it.
    auto writing = open_index_db(db_path);
    if (!writing) return open_failed(writing.error());
    IndexContext ctx{roots, std::move(writing.value())};
    ctx.checkpoints = db::BackgroundCheckpoints::attach(ctx.conn.get());

    auto [sender, receiver] = make_channel<IndexMsg>();
    {
        // Stored before started is published, so a rebuild requested once the status says started
        // finds a sender.
        auto stored = shared.command_sender.lock();
        *stored = sender;
    }
    publish_status(app, [&](Status& s) {
        s.started = true;
        s.count = loaded;
    });

    auto watcher = platform::FsWatcher::create(
        [watch_sender = sender](platform::WatchResult r) { on_watch_event(watch_sender, std::move(r)); },
        [](std::string_view name) { return !is_skipped_name(name); });
    // Indexing goes on without a watcher; shared.watcher is then left as it was, and the full scan
    // checks it before handing folders over.
    if (watcher) {
        // Watching begins before the first scan is queued, so that a change made during the scan
        // can still be reported and handled after it.
        for (const auto& root : roots) (void)watcher.value()->watch(root);
        auto stored = shared.watcher.lock();
        *stored = std::move(watcher.value());
    }

    (void)sender.send(IndexMsg{IndexMsg::FullScan{false}});

    // Without the thread nothing receives the channel's messages; the status
    // stays started.
    (void)start_detached([app, rx = std::move(receiver), tx = sender, c = std::move(ctx)]() mutable {
        set_current_thread_name("indexer");
        indexer_thread_main(std::move(app), std::move(rx), std::move(tx), std::move(c));
    });
}

}  // namespace nalvo
