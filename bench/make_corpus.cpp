// Writes a generated index database for the search benchmarks: ENTRIES
// realistic files and folders below Desktop, Documents and Downloads of HOME,
// of which DOCS files carry English-like document text in `fts`. An existing
// FILE is replaced.
//
//   nalvo_bench_make_corpus --db FILE [--entries N] [--docs N] [--home DIR] [--seed N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "corpus_gen.h"
#include "db/index_db.h"

using namespace nalvo;

int main(int argc, char** argv) {
    std::string db_path;
    std::size_t entries = 1000000, docs = 20000;
    std::uint64_t seed = 1;
    const char* env_home = std::getenv("HOME");
    std::string home = env_home && *env_home ? env_home : "/home/ann";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--db" && has_value) db_path = argv[++i];
        else if (a == "--entries" && has_value) entries = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--docs" && has_value) docs = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--home" && has_value) home = argv[++i];
        else if (a == "--seed" && has_value) seed = std::strtoull(argv[++i], nullptr, 10);
        else {
            std::fprintf(stderr, "usage: %s --db FILE [--entries N] [--docs N] [--home DIR] [--seed N]\n", argv[0]);
            return 2;
        }
    }
    if (db_path.empty()) {
        std::fprintf(stderr, "usage: %s --db FILE [--entries N] [--docs N] [--home DIR] [--seed N]\n", argv[0]);
        return 2;
    }
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db_path + suffix);
    auto conn = open_index_db(db_path);
    if (!conn) {
        std::fprintf(stderr, "cannot open %s: %s\n", db_path.c_str(), conn.error().text.c_str());
        return 1;
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto rows = bench::generate_corpus(entries, seed, home);
    bench::add_text_content(rows, docs, seed + 1);
    bench::write_corpus(conn->get(), rows, true);
    (void)db::exec(conn->get(), "PRAGMA wal_checkpoint(TRUNCATE)");
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("wrote %zu entries (%zu with text) below %s into %s in %.1f s\n", rows.size(), docs, home.c_str(),
                db_path.c_str(), s);
    return 0;
}
