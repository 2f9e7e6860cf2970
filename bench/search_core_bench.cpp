// Times the search core per query: match_names over a generated name index of
// ROWS entries (default 1,000,000) with a pool of THREADS threads (default: the hardware threads),
// and search_content over DOCS generated text documents (default 20,000) in
// the full-text table. Prints p50 and p99 per query and per query class, and
// the machine's load average before and after.
//
//   nalvo_bench_search_core [--rows N] [--threads T] [--docs N] [--reps R] [--db FILE]
//                           [--names-only | --content-only] [--query Q]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "corpus_gen.h"
#include "db/index_db.h"
#include "search/candidate_map.h"
#include "search/content_query.h"
#include "search/name_match.h"
#include "search/query_words.h"
#include "search/ranking.h"
#include "text/path.h"
#include "tools.h"

using namespace nalvo;
using Clock = std::chrono::steady_clock;

namespace {

// Two independent halves run in sequence from main, each building its own data, looping over a
// query list and pooling its timings by query class for print_classes. The names half builds a
// NameIndex in memory and times matching alone, with one extra measurement of ranking per query.
// The content half works on an SQLite file that is kept between runs and rebuilt when its document
// count differs from the one asked for. Both split each query into words before the clock starts
// and discard their first passes, so the samples cover searching on warmed data. Generators use
// fixed seeds, which keeps runs comparable.
double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Nearest-rank percentile: the result is a measured sample, never an interpolation. With the
// default 40 runs, p = 0.5 gives ceil(20) - 1 = 19, the 20th smallest, and p = 0.99 gives
// ceil(39.6) - 1 = 39, the slowest run. So p99 for a single query is its maximum until there are
// 100 runs or more. p must be above 0. v is taken by value because it is sorted here, while
// callers go on using their samples.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
}

struct Query {
    std::string cls;
    std::string text;
};

// q goes in as given, without the trimming and lower-casing that words_of in the typing benchmark
// does first. The listed queries are already lower-case.
std::vector<std::string> split_words(const std::string& q) { return all_words(q, next_query_word); }

// Content queries are split with a different word function from name queries, so the same text can
// give the two halves different words.
std::vector<std::string> split_alnum(const std::string& q) { return all_words(q, next_alnum_word); }

// The last row is computed from all runs pooled together, not from the class percentiles, so a
// class with more queries weighs more in it. Classes print in alphabetical order because the map
// is sorted by key.
void print_classes(const std::map<std::string, std::vector<double>>& by_class) {
    std::printf("  %-14s %9s %9s %7s\n", "class", "p50 ms", "p99 ms", "runs");
    std::vector<double> all;
    for (const auto& [cls, t] : by_class) {
        std::printf("  %-14s %9.3f %9.3f %7zu\n", cls.c_str(), percentile(t, 0.5), percentile(t, 0.99), t.size());
        all.insert(all.end(), t.begin(), t.end());
    }
    std::printf("  %-14s %9.3f %9.3f %7zu\n", "all", percentile(all, 0.5), percentile(all, 0.99), all.size());
}

// ------------------------------------------------------------ names

void bench_names(std::size_t rows, unsigned threads, int reps, const std::string& only) {
    const std::string home = "/home/ann";
    std::printf("generating %zu name entries ...\n", rows);
    const auto corpus = bench::generate_corpus(rows, 42, home);
    NameIndex index;
    index.base_depth = text::component_count(home);
    {
        NameIndexBuilder builder(*index.arena);
        std::vector<std::int64_t> ids;
        index.entries.reserve(corpus.size());
        for (std::size_t i = 0; i < corpus.size(); ++i) {
            const auto& r = corpus[i];
            // Ids start at 1 and follow the entry order: position 0 has id 1. ids must receive
            // them in the same order as entries, because id_to_pos is built from that list alone.
            const auto id = static_cast<std::int64_t>(i + 1);
            index.entries.push_back(builder.make(id, r.path, r.name, r.is_dir, r.mtime, 0, 0.0, index.base_depth));
            ids.push_back(id);
        }
        index.id_to_pos = IdMap::build(ids);
    }

    std::vector<Query> queries = {
        {"prefix", "r"},          {"prefix", "re"},           {"prefix", "rep"},       {"prefix", "repo"},
        {"prefix", "report"},     {"prefix", "b"},            {"prefix", "bu"},        {"prefix", "budg"},
        {"whole word", "budget"}, {"whole word", "invoice"},  {"whole word", "readme"}, {"whole word", "budget.xlsx"},
        {"two words", "annual rep"}, {"two words", "q3 report"}, {"two words", "annual report"},
        {"three words", "annual report 2023"}, {"three words", "q3 budget draft"},
        {"typo", "recieve"},      {"typo", "dokumant"},       {"typo", "budgit"},      {"typo", "reoprt"},
        {"typo", "presentaton"},  {"no match", "zzqx"},       {"no match", "xylophonequartz"},
        {"no match", "qqqq wwww"},
    };
    // A query given on the command line replaces the whole list and forms a class of its own, so
    // the summary then has one class and the "all" row with the same figures.
    if (!only.empty()) queries = {{"given", only}};
    ScanPool pool(threads);
    // A fixed time instead of the clock, so that scores depending on it come out the same in every
    // run.
    const double now = 1.7e9;
    std::map<std::string, std::vector<double>> by_class;
    std::printf("\nmatch_names, %zu entries, %u threads, %d runs per query\n", index.entries.size(), pool.threads(),
                reps);
    std::printf("  %-22s %-12s %10s %9s %9s %12s\n", "query", "class", "candidates", "p50 ms", "p99 ms",
                "rank+sort ms");
    for (const auto& q : queries) {
        const auto words = split_words(q.text);
        std::vector<double> t;
        std::size_t candidates = 0;
        double rank_ms = 0.0;
        // Two passes more than asked for: with 40 runs there are 42 passes, r = 0 and 1 are
        // dropped and 40 samples remain.
        for (int r = 0; r < reps + 2; ++r) {
            // Each pass needs an empty map, since matches from an earlier pass would otherwise
            // still be in it. It is built before t0 is taken, so its construction is not part of
            // the measured time.
            CandidateMap map(index);
            const auto t0 = Clock::now();
            match_names(index, words, map, pool);
            const double ms = ms_since(t0);
            if (r < 2) continue;  // warm-up
            t.push_back(ms);
            // Read before the drain below, which hands the hits out by rvalue; the count also
            // sizes the results vector.
            candidates = map.size();
            // Ranking runs once per query, on the first measured pass, so the "rank+sort" column
            // is a single sample and not a median. It lies outside ms, which was taken before it.
            if (r == 2) {
                // What the search command does next: score every candidate, sort, keep 60.
                const auto t1 = Clock::now();
                std::vector<RankedResult> results;
                results.reserve(candidates);
                map.drain([&](std::int64_t id, SearchHit&& hit) {
                    // An entry for which no result comes back is left out, so there can be fewer
                    // results than candidates.
                    if (auto rr = next_scored_result(id, std::move(hit), index, now)) results.push_back(std::move(*rr));
                });
                sort_by_result_order(results, 60);
                rank_ms = ms_since(t1);
            }
        }
        by_class[q.cls].insert(by_class[q.cls].end(), t.begin(), t.end());
        std::printf("  %-22s %-12s %10zu %9.3f %9.3f %12.3f\n", ("\"" + q.text + "\"").c_str(), q.cls.c_str(),
                    candidates, percentile(t, 0.5), percentile(t, 0.99), rank_ms);
    }
    std::printf("\nmatch_names by class (targets: p50 <= 8 ms, p99 <= 25 ms)\n");
    print_classes(by_class);
}

// ------------------------------------------------------------ content

// English-like words on a Zipf curve: function words at the head, then
// made-up words from syllables, with the topical words that queries use placed
// at chosen ranks, so that each query class matches a known share of the
// documents (printed beside each query).
std::vector<std::string> vocabulary(std::size_t n) {
    std::vector<std::string> v = {"the", "of", "and", "to", "in", "is", "for", "that", "with", "on", "as", "by",
                                  "this", "be", "are", "from", "at", "or", "an", "it", "was", "which", "will", "all"};
    static const char* syl[] = {"ka", "re", "mo", "ti", "lan", "ver", "sto", "pri", "den", "cal", "mu", "ne",
                                "sor", "bi", "tal", "gra", "pe", "lo", "ris", "an", "qu", "en", "ho", "zi"};
    // Pairs of position and word, counted from 0. They must stay in ascending order and start no
    // lower than the 24 function words above, because the loop compares the size only with the
    // next pair: a position already passed would block every later one. n must exceed 15000 for
    // the last word to be placed.
    const std::vector<std::pair<std::size_t, std::string>> placed = {
        {60, "project"},   {120, "meeting"},  {200, "report"},   {350, "budget"},   {500, "annual"},
        {700, "invoice"},  {1000, "contract"}, {1500, "quarterly"}, {2500, "forecast"}, {5000, "receipt"},
        {9000, "warranty"}, {15000, "mortgage"},
    };
    std::mt19937_64 rng(11);
    std::size_t next_placed = 0;
    while (v.size() < n) {
        if (next_placed < placed.size() && v.size() == placed[next_placed].first) {
            v.push_back(placed[next_placed++].second);
            continue;
        }
        std::string w;
        // Two to four syllables. Two syllables allow only 24 * 24 = 576 words, so made-up words
        // repeat in a large vocabulary, and a repeated word is drawn with the weights of all its
        // positions added up.
        const int k = 2 + static_cast<int>(rng() % 3);
        for (int i = 0; i < k; ++i) w += syl[rng() % 24];
        v.push_back(w);
    }
    return v;
}

void build_content_db(const std::string& path, std::size_t docs, const std::vector<std::string>& vocab) {
    // SQLite keeps its write-ahead log and shared-memory index beside the database under these
    // suffixes. They go together with it, so that the new file does not meet a log left by the old
    // one.
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    auto conn = open_index_db(path);
    if (!conn) {
        std::fprintf(stderr, "cannot open %s: %s\n", path.c_str(), conn.error().text.c_str());
        std::exit(1);
    }
    sqlite3* db = conn->get();
    std::printf("writing %zu text documents into %s ...\n", docs, path.c_str());
    // Zipf: rank r is drawn with weight 1 / (r + 1).
    std::vector<double> cdf(vocab.size());
    double sum = 0.0;
    // Stores the running total, so cdf rises strictly and ends at sum: 1, 1.5, 1.833 and so on.
    for (std::size_t r = 0; r < vocab.size(); ++r) cdf[r] = sum += 1.0 / static_cast<double>(r + 1);
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0.0, sum);
    auto word = [&]() -> const std::string& {
        // Picks the first rank whose running total reaches the number drawn: 1.2 lies between 1
        // and 1.5 and gives rank 1, "of". The draw does not exceed sum, which is the last total,
        // so the search always finds a word. For 20,000 words sum is about 10.5, so "the" makes up
        // roughly 9.5% of the text.
        return vocab[static_cast<std::size_t>(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin())];
    };
    std::vector<bench::CorpusRow> rows;
    rows.reserve(docs);
    for (std::size_t d = 0; d < docs; ++d) {
        bench::CorpusRow r;
        // The document number keeps names, and with them the paths, unique even when the same two
        // words are drawn again.
        r.name = word() + " " + word() + " " + std::to_string(d) + ".txt";
        r.path = "/home/ann/Documents/notes/" + r.name;
        const std::size_t nwords = 300 + rng() % 500;  // 2 to 5 KB
        for (std::size_t i = 0; i < nwords; ++i) {
            r.content += word();
            // A line ends after every twelfth word; the other words are followed by a space.
            r.content += (i % 12 == 11) ? ".\n" : " ";
        }
        r.size = r.content.size();
        r.mtime = 1.7e9 - static_cast<double>(rng() % 100000000);
        rows.push_back(std::move(r));
    }
    bench::write_corpus(db, rows, true);
}

void bench_content(std::size_t docs, int reps, std::string db_path) {
    const auto vocab = vocabulary(20000);
    if (db_path.empty()) db_path = "/tmp/nalvo-bench-content-v2-" + std::to_string(docs) + ".sqlite";
    // Stays true unless the file opens, the query runs and the count equals docs. Only the count
    // is compared, so after a change to the vocabulary or the text generation the file must be
    // deleted or the default name changed. A file named with --db is also removed and rebuilt when
    // its count differs.
    bool fresh = true;
    if (std::filesystem::exists(db_path)) {
        auto conn = open_index_db(db_path);
        sqlite3_stmt* s = nullptr;
        if (conn && sqlite3_prepare_v2(conn->get(), "SELECT count(*) FROM files WHERE has_content = 1", -1, &s,
                                       nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            fresh = static_cast<std::size_t>(sqlite3_column_int64(s, 0)) != docs;
        // Must come before conn leaves this block, since a statement has to be finalized before
        // its connection closes. If opening failed, s is still null, and finalizing null does
        // nothing.
        sqlite3_finalize(s);
    }
    if (fresh) build_content_db(db_path, docs, vocab);

    NameIndex index;
    index.base_depth = 3;
    // Opened only after any rebuild, which deletes the file. The entries of this index stay empty,
    // as this half searches the text table through the connection.
    index.conn = std::move(open_index_db(db_path).value());
    // Warm the page cache.
    (void)search_content(index, {"zzzzwarm"});
    { db::Stmt s = db::prepare(index.conn.get(), "SELECT count(*), sum(length(content)) FROM fts"); s.step(); }

    const std::vector<Query> queries = {
        {"function word", "the"},     {"function word", "and"},
        {"frequent", "project"},      {"frequent", "meeting"},       {"frequent", "report"},
        {"mid", "budget"},            {"mid", "annual"},             {"mid", "invoice"},
        {"mid", "contract"},          {"rare", "quarterly"},         {"rare", "forecast"},
        {"rare", "receipt"},          {"rare", "warranty"},          {"rare", "mortgage"},
        {"prefix", "pr"},             {"prefix", "pro"},             {"prefix", "proj"},
        {"prefix", "inv"},            {"prefix", "invo"},            {"prefix", "rec"},
        {"two words", "annual report"}, {"two words", "budget forecast"}, {"two words", "invoice receipt"},
        {"two words", "q3 report"},   {"no match", "zzqx"},          {"no match", "xylophonequartz"},
    };
    std::map<std::string, std::vector<double>> by_class;
    std::printf("\nsearch_content, %zu documents, %d runs per query\n", docs, reps);
    std::printf("  %-22s %-14s %8s %6s %9s %9s\n", "query", "class", "matching", "hits", "p50 ms", "p99 ms");
    for (const auto& q : queries) {
        const auto words = split_alnum(q.text);
        std::vector<double> t;
        std::size_t hits = 0;
        for (int r = 0; r < reps + 1; ++r) {
            const auto t0 = Clock::now();
            const auto m = search_content(index, words);
            const double ms = ms_since(t0);
            // The first pass of each query is a warm-up, hence the one extra pass in the loop.
            if (r == 0) continue;
            t.push_back(ms);
            hits = m.size();
        }
        by_class[q.cls].insert(by_class[q.cls].end(), t.begin(), t.end());
        // Documents that match before the limit of 300.
        std::int64_t matching = 0;
        // Counted once, outside the timed loop. A query that yields no words has no expression to
        // run, and its count stays 0.
        if (!words.empty()) {
            db::Stmt s = db::prepare(index.conn.get(), "SELECT count(*) FROM fts WHERE fts MATCH ?1");
            // A named string, because the statement is bound to a view of it that has to stay
            // valid through the step.
            const std::string expr = build_match_expr(words);
            s.bind(1, std::string_view(expr));
            if (s.step() == SQLITE_ROW) matching = sqlite3_column_int64(s.get(), 0);
        }
        std::printf("  %-22s %-14s %8lld %6zu %9.3f %9.3f\n", ("\"" + q.text + "\"").c_str(), q.cls.c_str(),
                    static_cast<long long>(matching), hits, percentile(t, 0.5), percentile(t, 0.99));
    }
    std::printf("\nsearch_content by class (target: p50 <= 5 ms)\n");
    print_classes(by_class);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t rows = 1000000, docs = 20000;
    // hardware_concurrency may return 0 when the number is unknown; the pool then gets one thread.
    unsigned threads = std::max(std::thread::hardware_concurrency(), 1u);
    int reps = 40;
    std::string db_path;
    bool names = true, content = true;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the value after the option and moves i onto it, so the loop's own step passes over
        // it: for "--rows 500" at i = 1, i becomes 2 here and 3 in the loop. With nothing left it
        // returns an empty string, which the numeric options read as 0.
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--rows") rows = std::strtoull(next().c_str(), nullptr, 10);
        else if (a == "--threads") threads = static_cast<unsigned>(std::strtoul(next().c_str(), nullptr, 10));
        else if (a == "--docs") docs = std::strtoull(next().c_str(), nullptr, 10);
        else if (a == "--reps") reps = std::atoi(next().c_str());
        else if (a == "--db") db_path = next();
        else if (a == "--names-only") content = false;
        else if (a == "--query") only = next();
        else if (a == "--content-only") names = false;
    }
    std::printf("load average before: %s (%u hardware threads)\n", bench::load_average().c_str(),
                std::thread::hardware_concurrency());
    if (names) bench_names(rows, threads, reps, only);
    // The query given with --query goes only to the names half; the content half runs its own list
    // unless --names-only is given too.
    if (content) bench_content(docs, reps, db_path);
    std::printf("\nload average after: %s\n", bench::load_average().c_str());
    return 0;
}
