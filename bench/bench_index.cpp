// nalvo_bench_index --db FILE ROOT...
// Opens FILE with open_index_db and runs the real full scan over the given
// roots (the real walker and writer), then prints the entries walked, the
// seconds and the entries per second.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "db/index_db.h"
#include "indexing/full_scan.h"
#include "testing/recording_shell.h"
#include "state/shared.h"

using namespace nalvo;

int main(int argc, char** argv) {
    std::string db_path;
    std::vector<std::string> roots;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--db") == 0 && i + 1 < argc) {
            db_path = argv[++i];
        } else {
            roots.emplace_back(argv[i]);
        }
    }
    if (db_path.empty() || roots.empty()) {
        std::fprintf(stderr, "usage: nalvo_bench_index --db FILE ROOT...\n");
        return 2;
    }
    auto writing = open_index_db(db_path);
    if (!writing) {
        std::fprintf(stderr, "cannot open %s: %s\n", db_path.c_str(), writing.error().text.c_str());
        return 1;
    }
    auto reading = open_index_db(db_path);
    if (!reading) {
        std::fprintf(stderr, "cannot open %s: %s\n", db_path.c_str(), reading.error().text.c_str());
        return 1;
    }
    auto [app, shell] = make_recording_app();
    {
        NameIndex index;
        index.conn = std::move(reading.value());
        load_name_index(index);
        app.shared().status.lock()->count = index.entries.size();
        *app.shared().name_index.lock() = std::move(index);
    }
    IndexContext ctx{roots, std::move(writing.value())};
    ctx.checkpoints = db::BackgroundCheckpoints::attach(ctx.conn.get());
    auto [sender, receiver] = make_channel<IndexMsg>();
    std::uint32_t retry_count = 0;

    const auto t0 = std::chrono::steady_clock::now();
    const FullScanSummary s = run_full_scan(app, sender, ctx, retry_count, false);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    std::printf("entries walked: %llu\n", static_cast<unsigned long long>(s.walked));
    std::printf("seconds: %.3f\n", secs);
    std::printf("entries per second: %.0f\n", secs > 0 ? static_cast<double>(s.walked) / secs : 0.0);
    if (s.failed) std::printf("could not be saved: %llu\n", static_cast<unsigned long long>(s.failed));
    if (s.missing) std::printf("roots that could not be listed: %llu\n", static_cast<unsigned long long>(s.missing));
    std::fflush(stdout);
    sender.close();  // the retry thread (if any) finds the channel closed
    std::_Exit(0);   // a pending retry thread need not be waited for
}
