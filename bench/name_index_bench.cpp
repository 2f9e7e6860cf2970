// Loads a generated index of ROWS entries (default 1,000,000) with
// load_name_index and prints the load time and the resident memory the loaded
// index takes per entry, next to the average path length.
//
//   nalvo_bench_name_index [ROWS] [--db FILE]
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "corpus_gen.h"
#include "db/index_db.h"
#include "search/name_index.h"
#include "text/path.h"

using namespace nalvo;

// Takes the average path from the database or from the rows just generated, and the memory figure
// from the growth of the process across one load into an empty index. The second load into that
// index gives only the reload time.
int main(int argc, char** argv) {
    std::size_t rows = 1000000;
    std::string db_path;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--db" && i + 1 < argc) db_path = argv[++i];
        else rows = std::strtoull(argv[i], nullptr, 10);
    }
    const std::string home = "/home/ann";
    // The row count is part of the default name, so each size keeps its own file to reuse: 1000000
    // gives /tmp/nalvo-bench-names-1000000.sqlite.
    if (db_path.empty()) db_path = "/tmp/nalvo-bench-names-" + std::to_string(rows) + ".sqlite";

    std::uint64_t path_bytes = 0;
    {
        auto conn = open_index_db(db_path);
        if (!conn) {
            std::fprintf(stderr, "cannot open %s: %s\n", db_path.c_str(), conn.error().text.c_str());
            return 1;
        }
        sqlite3_stmt* s = nullptr;
        // The cast to BLOB makes length() count bytes, not characters, to agree with r.path.size()
        // below. coalesce turns the NULL sum of an empty table into 0.
        sqlite3_prepare_v2(conn->get(), "SELECT count(*), coalesce(sum(length(CAST(path AS BLOB))), 0) FROM files", -1,
                           &s, nullptr);
        sqlite3_step(s);
        const auto have = static_cast<std::size_t>(sqlite3_column_int64(s, 0));
        path_bytes = static_cast<std::uint64_t>(sqlite3_column_int64(s, 1));
        sqlite3_finalize(s);
        // Only the number of rows is compared. A file with that many rows is used as it is, and
        // one with another count, also one given by --db, is deleted and generated again.
        if (have != rows) {
            conn = Result<db::Conn>(Error{""});
            std::filesystem::remove(db_path);
            // The side files must go with the database, or SQLite could find an old write-ahead
            // log beside the new file.
            std::filesystem::remove(db_path + "-wal");
            std::filesystem::remove(db_path + "-shm");
            std::printf("generating %zu rows into %s ...\n", rows, db_path.c_str());
            auto fresh = open_index_db(db_path);
            const auto corpus = bench::generate_corpus(rows, 42, home);
            path_bytes = 0;
            for (const auto& r : corpus) path_bytes += r.path.size();
            bench::write_corpus(fresh->get(), corpus, false);
        }
    }

    NameIndex index;
    index.base_depth = text::component_count(home);
    auto conn = open_index_db(db_path);
    index.conn = std::move(conn.value());
    // Warm the file into the page cache so the figure is the load, not the disk.
    {
        NameIndex warm;
        warm.conn = std::move(open_index_db(db_path).value());
        load_name_index(warm);
    }
    // The warm index is gone by now, but the allocator may still hold its freed pages. Handing
    // them back keeps them out of rss_before, where they would hide part of the growth.
    malloc_trim(0);
    const std::uint64_t rss_before = bench::resident_bytes();
    const auto t0 = std::chrono::steady_clock::now();
    load_name_index(index);
    const auto t1 = std::chrono::steady_clock::now();
    // Drops what the load needed only for a while, so that rss_after counts what the index keeps.
    malloc_trim(0);
    const std::uint64_t rss_after = bench::resident_bytes();
    const auto t2 = std::chrono::steady_clock::now();
    // Runs after rss_after is read, so the reload cannot change the memory figure.
    load_name_index(index);
    const auto t3 = std::chrono::steady_clock::now();

    const double n = static_cast<double>(index.entries.size());
    const double avg_path = static_cast<double>(path_bytes) / n;
    // For example, a growth of 200,000,000 bytes over 1,000,000 entries gives 200.0.
    const double per_entry = static_cast<double>(rss_after - rss_before) / n;
    std::printf("entries:                 %zu\n", index.entries.size());
    std::printf("average path length:     %.1f bytes\n", avg_path);
    std::printf("load_name_index:         %.3f s (reload %.3f s)\n",
                std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t3 - t2).count());
    std::printf("resident memory:         %.1f bytes per entry (target <= %.1f: average path + 120)\n", per_entry,
                avg_path + 120);
    // Uses capacity, not size, because slots reserved but not filled belong to the array too. The
    // texts are the sum of the main arena and more_arenas.
    std::printf("  of which entry array:  %.1f, texts: %.1f, id map: %.1f bytes per entry\n",
                static_cast<double>(index.entries.capacity() * sizeof(NameEntry)) / n,
                [&] {
                    std::size_t b = index.arena->memory_bytes();
                    for (const auto& a : index.more_arenas) b += a->memory_bytes();
                    return static_cast<double>(b) / n;
                }(),
                static_cast<double>(index.id_to_pos.memory_bytes()) / n);
    return 0;
}
