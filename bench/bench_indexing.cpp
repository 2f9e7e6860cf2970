// nalvo_bench_indexing [ENTRIES] [--text] [--service-only]
// On a generated tree of ENTRIES real files and folders (default 100,000,
// files without extracted content; with --text one file in five is a small
// text file whose words are extracted) in a temporary folder, it prints:
// - the first full scan into an empty index, entries per second;
// - full scans of the same unchanged tree, entries per second;
// - the change latency of the running service (start_indexing with the
//   watcher and the indexer thread): the time from creating, changing or
//   deleting a file on disk to the reloaded name index that shows it;
// - the same for a folder of 1,000 files created and then deleted as a
//   whole: the time until its rows are committed (seen through a connection
//   of its own) and until the reloaded name index shows it;
// - the time until the index follows changes that the watcher alone does
//   not make known: a folder moved aside and made again at once, a folder
//   that could not be read made readable, a small root (Desktop) deleted,
//   made again and moved away, the large root moved away and back, a file
//   more than 4,096 bytes below its root, and a PDF document whose text has
//   a line break where each page ends.
// With --service-only, the two kinds of full scan before the service starts
// are left out (the service's own first full scan fills the index).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/index_db.h"
#include "db/sqlite.h"
#include "indexing/full_scan.h"
#include "indexing/index_start.h"
#include "testing/recording_shell.h"
#include "state/shared.h"
#include "deep_tree.h"
#include "pdf_fixture.h"
#include "testing/permissions.h"
#include "tree_gen.h"

using namespace nalvo;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Scanner {
    AppHandle app;
    std::shared_ptr<RecordingShell> shell;
    IndexContext ctx;
    IndexSender sender;
    IndexReceiver receiver;
    std::uint32_t retry_count = 0;

    Scanner(const std::string& db_path, const std::string& root) {
        std::tie(app, shell) = make_recording_app();
        NameIndex index;
        index.conn = std::move(open_index_db(db_path).value());
        *app.shared().name_index.lock() = std::move(index);
        ctx.roots = {root};
        ctx.conn = std::move(open_index_db(db_path).value());
        ctx.checkpoints = db::BackgroundCheckpoints::attach(ctx.conn.get());
        std::tie(sender, receiver) = make_channel<IndexMsg>();
    }
    void scan(const char* label) {
        const auto t0 = Clock::now();
        const FullScanSummary s = run_full_scan(app, sender, ctx, retry_count, false);
        const double secs = seconds_since(t0);
        std::printf("%-28s %8llu entries  %7.3f s  %9.0f entries/s\n", label,
                    static_cast<unsigned long long>(s.walked), secs, static_cast<double>(s.walked) / secs);
    }
};

bool name_index_has(const AppHandle& app, const std::string& path) {
    auto index = app.shared().name_index.lock();
    if (!*index) return false;
    for (const auto& e : (*index)->entries)
        if (e.path() == path) return true;
    return false;
}

double name_index_mtime(const AppHandle& app, const std::string& path) {
    auto index = app.shared().name_index.lock();
    for (const auto& e : (*index)->entries)
        if (e.path() == path) return e.mtime;
    return -1;
}

void print_latencies(const char* label, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("%-28s median %6.0f ms  max %6.0f ms  (%zu changes)\n", label, ms[ms.size() / 2], ms.back(),
                ms.size());
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A folder made unreadable must be so for the service too (the cases
    // where the watcher alone is not enough), also when this runs as the
    // superuser; every thread is started after this.
    const PermissionsBind permissions;
    std::uint64_t entries = 100000;
    bool with_text = false;
    bool service_only = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--text") {
            with_text = true;
        } else if (std::string_view(argv[i]) == "--service-only") {
            service_only = true;
        } else {
            entries = std::strtoull(argv[i], nullptr, 10);
        }
    }
    std::string base = (std::filesystem::temp_directory_path() / "nalvo-bench-XXXXXX").string();
    if (!::mkdtemp(base.data())) return 1;
    const std::string home = base + "/home";
    const std::string docs = home + "/Documents";
    const std::string db_path = base + "/data/Korvanti Nalvo/index.sqlite";

    auto t0 = Clock::now();
    bench::TreeShape shape;
    shape.entries = entries;
    shape.with_text = with_text;
    const std::uint64_t made = bench::generate_tree(docs, shape);
    // The new files go to disk before the scans, so that the scans do not
    // share the disk with the tree's own writing.
    ::sync();
    std::printf("tree: %llu entries generated in %.1f s below %s\n", static_cast<unsigned long long>(made),
                seconds_since(t0), docs.c_str());

    if (!service_only) {
        Scanner s(db_path, docs);
        s.scan("first full scan");
        for (int i = 1; i <= 3; ++i) s.scan(("unchanged full scan " + std::to_string(i)).c_str());
    }

    // The service as it runs: index start with the watcher and the indexer thread.
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
    std::filesystem::create_directories(base + "/config");
    std::ofstream(base + "/config/user-dirs.dirs")
        << "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n";
    const std::string desktop = home + "/Desktop";
    for (int i = 0; i < 10; ++i) {
        std::filesystem::create_directories(desktop);
        std::ofstream(desktop + "/desk " + std::to_string(i) + ".txt") << "desk";
    }
    auto service = make_recording_app();  // named, not bound: lambdas below use them
    AppHandle app = service.first;
    std::shared_ptr<RecordingShell> shell = service.second;
    t0 = Clock::now();
    start_indexing(app);
    for (;;) {
        const Status st = *app.shared().status.lock();
        if (!st.indexing && st.message.find("items indexed") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("%-28s %.3f s (start, watches on every folder, full scan)\n", "index start to scan end",
                seconds_since(t0));

    std::vector<double> created, changed, deleted;
    const auto measure = [&](const std::function<void()>& op, const std::function<bool()>& shown) {
        const auto start = Clock::now();
        op();
        while (!shown()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (seconds_since(start) > 10) return 10000.0;
        }
        const double ms = seconds_since(start) * 1000;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return ms;
    };
    for (int i = 0; i < 10; ++i) {
        const std::string file = docs + "/latency probe " + std::to_string(i) + ".txt";
        created.push_back(measure([&] { std::ofstream(file) << "probe"; }, [&] { return name_index_has(app, file); }));
        const double before = name_index_mtime(app, file);
        changed.push_back(measure(
            [&] {
                std::ofstream(file, std::ios::app) << " more";
                std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(1));
            },
            [&] { return name_index_mtime(app, file) != before; }));
        deleted.push_back(measure([&] { std::filesystem::remove(file); }, [&] { return !name_index_has(app, file); }));
    }
    std::printf("change latency with %llu entries indexed:\n", static_cast<unsigned long long>(made));
    print_latencies("  file created", created);
    print_latencies("  file changed", changed);
    print_latencies("  file deleted", deleted);

    // A folder of 1,000 files, created and then deleted as a whole. The
    // database is looked at through a connection of its own (what a search
    // sees once the batch is committed), the name index through its count.
    auto reader = open_index_db(db_path);
    if (!reader) return 1;
    sqlite3* rdb = reader.value().get();
    const auto rows_below = [&](const std::string& folder) -> std::int64_t {
        db::Stmt s = db::prepare(rdb, "SELECT count(*) FROM files WHERE path = ?1 OR (path >= ?2 AND path < ?3)");
        if (!s) return -1;
        const std::string lo = folder + "/", hi = folder + "0";
        s.bind(1, std::string_view(folder));
        s.bind(2, std::string_view(lo));
        s.bind(3, std::string_view(hi));
        return s.step() == SQLITE_ROW ? sqlite3_column_int64(s.get(), 0) : -1;
    };
    const auto name_count = [&] { return app.shared().status.lock()->count; };
    std::vector<double> folder_created, folder_deleted, folder_gone_in_db;
    for (int round = 0; round < 3; ++round) {
        const std::string folder = docs + "/bulk folder " + std::to_string(round);
        const std::uint64_t before = name_count();
        folder_created.push_back(measure(
            [&] {
                std::filesystem::create_directories(folder);
                for (int i = 0; i < 1000; ++i) std::ofstream(folder + "/file " + std::to_string(i) + ".dat") << "x";
            },
            [&] { return name_count() == before + 1001; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // no batch of the creation left
        const auto start = Clock::now();
        std::filesystem::remove_all(folder);
        double in_db = -1;
        while (seconds_since(start) < 600) {
            if (in_db < 0 && rows_below(folder) == 0) in_db = seconds_since(start) * 1000;
            if (in_db >= 0 && name_count() == before) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        folder_gone_in_db.push_back(in_db);
        folder_deleted.push_back(seconds_since(start) * 1000);
    }
    std::printf("1,000-file folder with %llu entries indexed:\n", static_cast<unsigned long long>(made));
    print_latencies("  created, name index", folder_created);
    print_latencies("  deleted, committed", folder_gone_in_db);
    print_latencies("  deleted, name index", folder_deleted);

    // Where the watcher alone is not enough. Each case is made ready
    // (and its batches left to end) before the clock starts.
    namespace fs = std::filesystem;
    const auto has = [&](const std::string& p) { return name_index_has(app, p); };
    const auto settle = [&](const std::function<bool()>& ready) {
        while (!ready()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    };
    const auto timed = [&](const char* label, const std::function<void(int)>& prepare,
                           const std::function<void(int)>& op, const std::function<bool(int)>& shown) {
        std::vector<double> ms;
        for (int round = 0; round < 3; ++round) {
            prepare(round);
            ms.push_back(measure([&] { op(round); }, [&] { return shown(round); }));
        }
        print_latencies(label, ms);
    };
    const auto numbered = [](const std::string& path, int round) { return path + " " + std::to_string(round); };
    std::printf("following the disk where the watcher alone is not enough, %llu entries indexed:\n",
                static_cast<unsigned long long>(made));

    // `mv A B; mkdir A`: the old rows below A go, B is found whole.
    const std::string aside = docs + "/moved aside";
    timed(
        "  moved aside, made again",
        [&](int) {
            fs::create_directories(aside + "/sub");
            std::ofstream(aside + "/sub/x.txt") << "x";
            settle([&] { return has(aside + "/sub/x.txt"); });
        },
        [&](int round) {
            fs::rename(aside, numbered(aside, round));
            fs::create_directory(aside);
            std::ofstream(aside + "/y.txt") << "y";
        },
        [&](int round) { return !has(aside + "/sub/x.txt") && has(numbered(aside, round) + "/sub/x.txt") &&
                                has(aside + "/y.txt"); });
    fs::remove_all(aside);

    if (permissions.binds()) {
        // A folder that cannot be read when it is moved in, made readable.
        const std::string locked = docs + "/locked";
        timed(
            "  unreadable, made readable",
            [&](int round) {
                const std::string outside = numbered(base + "/outside", round);
                fs::create_directories(outside);
                std::ofstream(outside + "/inside.txt") << "x";
                ::chmod(outside.c_str(), 0200);
                fs::rename(outside, numbered(locked, round));
                settle([&] { return has(numbered(locked, round)); });
            },
            [&](int round) { ::chmod(numbered(locked, round).c_str(), 0755); },
            [&](int round) { return has(numbered(locked, round) + "/inside.txt"); });
        timed(
            "  then a file made in it",
            [&](int) {},
            [&](int round) { std::ofstream(numbered(locked, round) + "/new.txt") << "x"; },
            [&](int round) { return has(numbered(locked, round) + "/new.txt"); });
    } else {
        std::printf("  (file permissions do not bind here: the unreadable folder is left out)\n");
    }

    // The small root, Desktop.
    const auto desk_file = [&](int round) { return numbered(desktop + "/desk", round) + ".txt"; };
    const auto fill_desktop = [&](int round) {
        fs::create_directories(desktop);
        std::ofstream(desk_file(round)) << "desk";
        settle([&] { return has(desk_file(round)); });
    };
    timed("  root deleted: rows gone", fill_desktop, [&](int) { fs::remove_all(desktop); },
          [&](int round) { return !has(desk_file(round)); });
    timed(
        "  root made again: file seen",
        [&](int) { settle([] { return true; }); },
        [&](int round) {
            fs::create_directories(desktop);
            std::ofstream(desk_file(round)) << "desk";
        },
        [&](int round) { return has(desk_file(round)); });
    timed(
        "  root moved away: rows gone",
        [&](int round) { fill_desktop(round); },
        [&](int round) { fs::rename(desktop, numbered(home + "/Old desk", round)); },
        [&](int round) { return !has(desk_file(round)); });
    fill_desktop(9);

    {
        // The large root moved away and back.
        const std::uint64_t before = name_count();
        const std::string away = home + "/Documents away";
        std::vector<double> gone{measure([&] { fs::rename(docs, away); }, [&] { return name_count() < 100; })};
        settle([] { return true; });
        std::vector<double> back{measure([&] { fs::rename(away, docs); }, [&] { return name_count() >= before; })};
        std::printf("  (Documents: %llu entries in the name index)\n", static_cast<unsigned long long>(before));
        print_latencies("  large root moved away", gone);
        print_latencies("  large root moved back", back);
    }

    {
        const nalvo::fixtures::DeepTree deep(docs);
        settle([&] { return has(deep.path()); });
        timed(
            "  file 4,200 bytes deep", [&](int) {},
            [&](int round) { deep.write(numbered("deep", round) + ".txt", "deep"); },
            [&](int round) { return has(deep.path() + "/" + numbered("deep", round) + ".txt"); });
    }

    {
        const std::string pdf = docs + "/slides.pdf";
        const auto text_of = [&]() -> std::string {
            db::Stmt s = db::prepare(rdb, "SELECT t.content FROM files f JOIN fts t ON t.rowid = f.id WHERE f.path = ?1");
            if (!s) return {};
            s.bind(1, std::string_view(pdf));
            if (s.step() != SQLITE_ROW) return {};
            const auto* t = sqlite3_column_text(s.get(), 0);
            return t ? reinterpret_cast<const char*>(t) : "";
        };
        const auto word = [](int round) { return "axolotl" + std::to_string(round); };
        timed(
            "  PDF written: pages apart", [&](int) { settle([] { return true; }); },
            [&](int round) {
                std::ofstream(pdf, std::ios::binary) << nalvo::testing::make_pdf({{"First slide narwhal"}, {word(round)}});
            },
            [&](int round) {
                const std::string t = text_of();
                return t.find(word(round)) != std::string::npos && t.find('\f') == std::string::npos &&
                       t.find("narwhal\n") != std::string::npos;
            });
    }
    // The system's limit on watches is shared by every program of the user:
    // when it was reached, changes in the folders left unwatched were found
    // only by the rescans, and the figures above say so.
    for (const auto& payload : shell->status_payloads()) {
        if (payload.find(live_updates_limited_text()) != std::string::npos) {
            std::printf("(live updates were limited during the run: the system's limit on watches was reached)\n");
            break;
        }
    }
    std::fflush(stdout);

    std::error_code ec;
    std::filesystem::remove_all(base, ec);
    std::_Exit(0);  // the indexer thread is never joined
}
