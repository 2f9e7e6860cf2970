// Loads a generated index of ROWS entries (default 1,000,000) with
// load_name_index and prints the load time and the memory that the loaded
// index takes per entry, next to the average path length. The memory is
// measured in a process of its own that has loaded nothing before (this
// program started again once the database exists): its own (anonymous)
// resident memory before and after the load, with the index in it. A reload
// follows, and the memory after it shows whether a reload leaves more behind.
//
//   nalvo_bench_name_index [ROWS] [--db FILE]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/page_memory.h"
#include "corpus_gen.h"
#include "db/index_db.h"
#include "search/name_index.h"
#include "text/path.h"

using namespace nalvo;

namespace {

constexpr const char* kHome = "/home/ann";

// A field of /proc/self/status in bytes (RssAnon: the process's own resident
// memory; VmRSS: all of it).
std::uint64_t status_bytes(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(f, line))
        if (line.compare(0, key.size(), key) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10) * 1024;
    return 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The measuring process: db_path exists and holds the rows.
int measure(const std::string& db_path) {
    limit_heaps();  // as the program does
    std::uint64_t path_bytes = 0;
    {
        // The file is read once first, so that the load reads it from the
        // system's cache and the time is the load's, not the disk's.
        std::ifstream in(db_path, std::ios::binary);
        char buf[1 << 16];
        while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        }
    }
    NameIndex index;
    index.base_depth = text::component_count(kHome);
    auto conn = open_index_db(db_path);
    if (!conn) {
        std::fprintf(stderr, "cannot open %s: %s\n", db_path.c_str(), conn.error().text.c_str());
        return 1;
    }
    index.conn = std::move(conn.value());
    const std::uint64_t anon_before = status_bytes("RssAnon"), rss_before = status_bytes("VmRSS");
    const auto t0 = std::chrono::steady_clock::now();
    load_name_index(index);
    const double load_s = seconds_since(t0);
    const std::uint64_t anon_after = status_bytes("RssAnon"), rss_after = status_bytes("VmRSS");
    const auto t1 = std::chrono::steady_clock::now();
    load_name_index(index);
    const double reload_s = seconds_since(t1);
    const std::uint64_t anon_reloaded = status_bytes("RssAnon");

    for (const NameEntry& e : index.entries) path_bytes += e.path().size();
    const double n = static_cast<double>(index.entries.size());
    const auto per_entry = [&](std::uint64_t after, std::uint64_t before) {
        return (static_cast<double>(after) - static_cast<double>(before)) / n;
    };
    const double avg_path = static_cast<double>(path_bytes) / n;
    std::size_t texts = index.arena->memory_bytes();
    for (const auto& a : index.more_arenas) texts += a->memory_bytes();
    std::printf("entries:                 %zu\n", index.entries.size());
    std::printf("average path length:     %.1f bytes\n", avg_path);
    std::printf("load_name_index:         %.3f s (reload %.3f s)\n", load_s, reload_s);
    std::printf("memory of the index:     %.1f bytes per entry, %.1f MiB (own memory before and after the load in a\n"
                "                         process that had loaded nothing; all resident memory: %.1f bytes per entry)\n",
                per_entry(anon_after, anon_before), (static_cast<double>(anon_after) - anon_before) / 1048576.0,
                per_entry(rss_after, rss_before));
    std::printf("  of which entry array:  %.1f, texts: %.1f, id map: %.1f bytes per entry\n",
                static_cast<double>(index.entries.capacity() * sizeof(NameEntry)) / n, static_cast<double>(texts) / n,
                static_cast<double>(index.id_to_pos.memory_bytes()) / n);
    std::printf("after a reload:          %.1f bytes per entry (own memory before the first load to after the\n"
                "                         reload)\n",
                per_entry(anon_reloaded, anon_before));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t rows = 1000000;
    std::string db_path;
    bool measuring = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--db" && i + 1 < argc) db_path = argv[++i];
        else if (a == "--measure") measuring = true;
        else rows = std::strtoull(argv[i], nullptr, 10);
    }
    if (db_path.empty()) db_path = "/tmp/nalvo-bench-names-" + std::to_string(rows) + ".sqlite";
    if (measuring) return measure(db_path);

    {
        auto conn = open_index_db(db_path);
        if (!conn) {
            std::fprintf(stderr, "cannot open %s: %s\n", db_path.c_str(), conn.error().text.c_str());
            return 1;
        }
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(conn->get(), "SELECT count(*) FROM files", -1, &s, nullptr);
        sqlite3_step(s);
        const auto have = static_cast<std::size_t>(sqlite3_column_int64(s, 0));
        sqlite3_finalize(s);
        if (have != rows) {
            conn = Result<db::Conn>(Error{""});
            std::filesystem::remove(db_path);
            std::filesystem::remove(db_path + "-wal");
            std::filesystem::remove(db_path + "-shm");
            std::printf("generating %zu rows into %s ...\n", rows, db_path.c_str());
            auto fresh = open_index_db(db_path);
            bench::write_corpus(fresh->get(), bench::generate_corpus(rows, 42, kHome), false);
        }
    }
    // The measurement runs in a new process, which has loaded nothing.
    std::fflush(stdout);
    execl("/proc/self/exe", argv[0], "--measure", "--db", db_path.c_str(), static_cast<char*>(nullptr));
    std::perror("cannot start the measuring process");
    return 1;
}
