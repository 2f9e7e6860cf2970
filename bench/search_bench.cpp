// Runs the "search" command over an index database: loads the name index from
// FILE with the profile folder DIR (default $HOME; folders in the replies are
// shown relative to it), runs search_command for each QUERY N times (default
// 20), and prints per query its reply JSON from the first run on one line, then
// the p50 and p99 of the runs in milliseconds, end to end as the command runs,
// and the CPU time that one run takes on all threads (the mean over the runs).
// The machine's load averages are printed first and last.
//
// With --docs DIR (a folder of real documents, see make_real_docs.sh) FILE is
// first made by a full scan of DIR when it does not exist (nalvo_bench_index,
// beside this program), and, when Recoll is installed, DIR is indexed by
// recollindex into FILE.recoll (when that holds no index yet) and each query
// is also run N times as `recollq -n 30` (the whole process, started and
// waited for), each run right after one of the search's own, so that both see
// the same moments of a busy machine; its p50 and the ratio of the two p50s
// are printed.
//
// With --check every row that the query's content words match is ranked both
// by bm25(fts, 4.0, 1.0) and by the search's own rank function, and given a
// snippet both by snippet() and by the search's own snippet function; the
// number of rows where the two differ (in any bit, in any byte) is printed,
// and the first such snippet on standard error.
//
// With --after-pause every run follows what a pause of the searches does to
// the program: the reading connections let go of their maps and helpers and
// the heap of its free memory first (release_search_memory), so the figures
// are those of a first search after the user stopped typing for a while.
//
// With --correction the correction step of each query (correct_words on its
// content words, whether or not the search would run it) is timed on its own
// as well, N times: its p50 and its CPU time per run, and the words it gives.
//
//   nalvo_bench_search --db FILE [--home DIR] [--repeat N] [--docs DIR] [--check] [--correction] [--after-pause] QUERY...
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "base/page_memory.h"
#include "commands/search_command.h"
#include "db/index_db.h"
#include "search/content_query.h"
#include "search/correction.h"
#include "search/fts_functions.h"
#include "search/name_index.h"
#include "search/query_words.h"
#include "search_app.h"
#include "state/shared.h"
#include "testing/recording_shell.h"
#include "text/join.h"
#include "text/path.h"
#include "text/unicode.h"
#include "tools.h"

using namespace nalvo;

namespace {

// The value below which a share p of the sorted samples lies (nearest rank).
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

int usage(const char* argv0) {
    std::fprintf(stderr, "usage: %s --db FILE [--home DIR] [--repeat N] [--docs DIR] [--check] [--correction] [--after-pause] QUERY...\n",
                 argv0);
    return 2;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The index of docs in db_path by one full scan, unless the file exists.
bool make_index(const std::string& db_path, const std::string& docs) {
    if (std::filesystem::exists(db_path)) return true;
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string indexer = (self.parent_path() / "nalvo_bench_index").string();
    const auto t0 = std::chrono::steady_clock::now();
    if (!bench::run_tool({indexer, "--db", db_path, docs})) {
        std::fprintf(stderr, "%s failed\n", indexer.c_str());
        return false;
    }
    std::fprintf(stderr, "indexed %s into %s in %.1f s\n", docs.c_str(), db_path.c_str(), ms_since(t0) / 1000);
    return true;
}

// Recoll's index of docs in confdir, unless it holds one; false when Recoll
// is not installed or indexing fails.
bool make_recoll_index(const std::string& confdir, const std::string& docs) {
    if (!bench::have_tool("recollindex") || !bench::have_tool("recollq")) {
        std::fprintf(stderr, "Recoll is not installed (scripts/install-deps.sh --bench): no recollq figures\n");
        return false;
    }
    if (std::filesystem::exists(confdir + "/xapiandb")) return true;
    std::filesystem::create_directories(confdir);
    std::ofstream(confdir + "/recoll.conf") << "topdirs = " << docs << "\nloglevel = 1\n";
    const auto t0 = std::chrono::steady_clock::now();
    if (!bench::run_tool({"recollindex", "-c", confdir})) {
        std::fprintf(stderr, "recollindex failed\n");
        return false;
    }
    std::fprintf(stderr, "recollindex of %s in %.1f s\n", docs.c_str(), ms_since(t0) / 1000);
    return true;
}

// Prints how many of the rows that query's content words match get another
// rank or snippet from the search's own functions than from the built-in ones.
void check_own_functions(sqlite3* conn, const std::string& query) {
    const std::vector<std::string> words = all_words(text::to_lower(text::trim(query)), next_alnum_word);
    if (words.empty()) return;
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min(), kMax = std::numeric_limits<std::int64_t>::max();
    const std::string expr = build_match_expr(words);
    const auto rows_or = collect_rank_rows(conn, expr, kMin, kMax);
    if (!rows_or) return (void)std::printf("; check failed: %s", sqlite3_errmsg(conn));
    const RankRows& collected = *rows_or;
    std::vector<std::int64_t> phrase_rows;
    for (const auto& w : words) {
        const auto n = count_phrase_rows(conn, build_match_expr({w}));
        if (!n) return (void)std::printf("; check failed: %s", sqlite3_errmsg(conn));
        phrase_rows.push_back(*n);
    }
    const Bm25 own(collected.table_rows, collected.table_tokens, phrase_rows);
    db::Stmt s = db::prepare(conn,
                             "SELECT bm25(fts, 4.0, 1.0), fts.rowid, snippet(fts, 1, '\xC2\xAB', '\xC2\xBB', "
                             "'\xE2\x80\xA6', 16), nalvo_snippet(fts, 1, '\xC2\xAB', '\xC2\xBB', '\xE2\x80\xA6', 16)"
                             " FROM fts WHERE fts MATCH ?1");
    if (!s || !s.bind(1, std::string_view(expr)))
        return (void)std::printf("; check failed: %s", sqlite3_errmsg(conn));
    long rows = 0, ranks = 0, snippets = 0;
    int rc;
    const auto text = [&](int i) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), i));
        return t ? std::optional<std::string>(t) : std::nullopt;
    };
    while ((rc = s.step()) == SQLITE_ROW) {
        const auto i = static_cast<std::size_t>(rows++);
        if (i >= collected.ids.size() || collected.ids[i] != sqlite3_column_int64(s.get(), 1) ||
            std::bit_cast<std::uint64_t>(sqlite3_column_double(s.get(), 0)) !=
                std::bit_cast<std::uint64_t>(own.rank(&collected.hits[i * collected.phrases], collected.tokens[i])))
            ++ranks;
        const auto want = text(2), got = text(3);
        if (want != got && snippets++ == 0)
            std::fprintf(stderr, "row %lld, \"%s\": snippet() gives\n%s\nnalvo_snippet gives\n%s\n",
                         static_cast<long long>(sqlite3_column_int64(s.get(), 1)), query.c_str(),
                         want ? want->c_str() : "NULL", got ? got->c_str() : "NULL");
    }
    if (rc != SQLITE_DONE) return (void)std::printf("; check failed: %s", sqlite3_errmsg(conn));
    std::printf("; own rank differs from bm25 on %ld of %ld rows, own snippet from snippet() on %ld", ranks, rows,
                snippets);
}

// Prints the p50 and the CPU time of the correction step on q's content words
// (repeat runs) and the words it gives.
void time_correction(const NameIndex& index, const std::string& query, long repeat) {
    const std::vector<std::string> words = all_words(text::to_lower(text::trim(query)), next_alnum_word);
    std::vector<double> ms;
    double cpu = 0.0;
    CorrectedWords out;
    for (long r = 0; r < repeat; ++r) {
        const double c0 = bench::process_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        out = correct_words(index, words);
        ms.push_back(ms_since(t0));
        cpu += bench::process_cpu_seconds() - c0;
    }
    std::printf("; correction step p50 %.2f ms, cpu %.2f ms per run, gives \"%s\"", percentile(ms, 0.5),
                cpu * 1000.0 / static_cast<double>(repeat), text::join(out.words, " ").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    limit_heaps();  // as the program does
    std::string db_path, home, docs;
    long repeat = 20;
    bool check = false, correction = false, after_pause = false;
    std::vector<std::string> queries;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--db" && has_value) db_path = argv[++i];
        else if (a == "--home" && has_value) home = argv[++i];
        else if (a == "--docs" && has_value) docs = argv[++i];
        else if (a == "--repeat" && has_value) repeat = std::strtol(argv[++i], nullptr, 10);
        else if (a == "--check") check = true;
        else if (a == "--correction") correction = true;
        else if (a == "--after-pause") after_pause = true;
        else if (a == "--") {
            for (++i; i < argc; ++i) queries.emplace_back(argv[i]);
        } else queries.push_back(a);
    }
    if (db_path.empty() || queries.empty() || repeat < 1) return usage(argv[0]);
    home = bench::use_home(home);

    bool recoll = false;
    const std::string recoll_conf = db_path + ".recoll";
    if (!docs.empty()) {
        docs = std::filesystem::absolute(docs).string();
        if (!make_index(db_path, docs)) return 1;
        recoll = make_recoll_index(recoll_conf, docs);
    }

    auto loaded = bench::app_with_index(db_path, home);
    if (!loaded) return 1;
    const AppHandle app = loaded->first;

    std::printf("load average %s\n", bench::load_average().c_str());
    for (const std::string& q : queries) {
        std::vector<double> ms, rq;
        ms.reserve(static_cast<std::size_t>(repeat));
        std::string first;
        double cpu = 0.0;
        for (long r = 0; r < repeat; ++r) {
            if (after_pause) release_search_memory(app);
            const double c0 = bench::process_cpu_seconds();
            const auto t0 = std::chrono::steady_clock::now();
            std::string reply = search_command(app, q);
            ms.push_back(ms_since(t0));
            cpu += bench::process_cpu_seconds() - c0;
            if (r == 0) first = std::move(reply);
            if (recoll) {
                const auto t1 = std::chrono::steady_clock::now();
                bench::run_tool({"recollq", "-c", recoll_conf, "-n", "30", q});
                rq.push_back(ms_since(t1));
            }
        }
        std::printf("%s\n", first.c_str());
        std::printf("query \"%s\": p50 %.2f ms, p99 %.2f ms (%ld runs), cpu %.2f ms per run", q.c_str(),
                    percentile(ms, 0.50), percentile(ms, 0.99), repeat, cpu * 1000.0 / static_cast<double>(repeat));
        if (recoll) {
            const double p50 = percentile(rq, 0.50);
            std::printf("; recollq -n 30 p50 %.2f ms; ratio %.2f", p50, percentile(ms, 0.50) / p50);
        }
        if (check) check_own_functions((**app.shared().name_index.lock()).conn.get(), q);
        if (correction) time_correction(**app.shared().name_index.lock(), q, repeat);
        std::printf("\n");
        std::fflush(stdout);
    }
    std::printf("load average %s\n", bench::load_average().c_str());
    return 0;
}
