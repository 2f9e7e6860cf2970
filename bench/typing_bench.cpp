// Types words into the "search" command as the search page sends them: one
// letter every INTERVAL ms (default 60, the page's pause), each prefix sent
// through the command dispatcher as the page sends it, replies received as the
// page receives them. Loads the name index from FILE with the profile folder
// DIR (default $HOME), and prints for each WORD, over N typings (default 10):
//   - one search of the whole word alone: its CPU time on all threads and the
//     time to its reply (medians);
//   - typing the word: the CPU time from the first letter to the last reply,
//     the time from the first letter and from the last letter to the reply to
//     the last one (medians), and the CPU time of the typing divided by that
//     of one search.
// The machine's load averages are printed first and last.
//
// With --profile each word is then profiled prefix by prefix (r, re, ... for
// "report", each as typing sends it), N rounds that visit every prefix in turn,
// with nothing else running in the process, printing for each prefix (medians):
//   - the CPU time and the time to the reply of one "search" command as above;
//   - the CPU time of search_index alone on the locked index (the search
//     without the worker thread and the reply's JSON);
//   - the CPU time and wall time of match_names alone over every entry for the
//     prefix's name words, and the candidates that it leaves;
//   - the CPU time of the content query alone (the prefix's content words on a
//     ContentSearch, as the search runs it), and its hits;
//   - the rest of search_index (its median less those two): merging, ranking
//     the candidates and keeping the best, the snippets of the rows kept, and
//     the rows;
//   - the share of the command's CPU time that match_names takes;
// then the sums over the prefixes of match_names and of the whole command,
// each divided by one whole command for the word.
//
//   nalvo_bench_typing --db FILE [--home DIR] [--interval MS] [--repeat N] [--profile] WORD...
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/page_memory.h"
#include "commands/commands.h"
#include "commands/search_command.h"
#include "search/candidate_map.h"
#include "search/content_query.h"
#include "search/name_match.h"
#include "search/query_words.h"
#include "search_app.h"
#include "state/json_text.h"
#include "state/shared.h"
#include "text/unicode.h"
#include "tools.h"

using namespace nalvo;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Sends "search" with q as the page does; the reply comes to the returned record.
RecordedReply send_search(const AppHandle& app, const std::string& q) {
    RecordedReply reply;
    std::string args = "{\"q\":";
    append_json_string(args, q);
    args += '}';
    dispatch_ui_command(app, "search", args, reply.responder());
    return reply;
}

struct Typed {
    double cpu_s;
    double from_first_ms;
    double from_last_ms;
};

// Types word one letter per interval; returns when every reply came.
Typed type_word(const AppHandle& app, const std::string& word, std::chrono::milliseconds interval) {
    std::vector<RecordedReply> replies;
    const double c0 = bench::process_cpu_seconds();
    const auto t0 = Clock::now();
    Clock::time_point last_sent = t0;
    for (std::size_t k = 1; k <= word.size(); ++k) {
        std::this_thread::sleep_until(t0 + interval * static_cast<int>(k - 1));
        last_sent = Clock::now();
        replies.push_back(send_search(app, word.substr(0, k)));
    }
    for (auto& r : replies) r.wait(std::chrono::seconds(60));
    const auto t1 = Clock::now();
    return Typed{bench::process_cpu_seconds() - c0, ms_between(t0, t1), ms_between(last_sent, t1)};
}

// The CPU time (all threads, seconds) and the wall time (ms) of f().
template <typename F>
std::pair<double, double> cost_of(F&& f) {
    const double c0 = bench::process_cpu_seconds();
    const auto t0 = Clock::now();
    f();
    const auto t1 = Clock::now();
    return {bench::process_cpu_seconds() - c0, ms_between(t0, t1)};
}

// The words of query as the search splits it (trimmed and lower-cased first).
std::vector<std::string> words_of(const std::string& query,
                                  std::optional<std::string> (*next)(std::string_view, std::size_t&)) {
    return all_words(text::to_lower(text::trim(query)), next);
}

// The samples of one prefix, one per round.
struct PrefixSamples {
    std::string prefix;
    std::vector<std::string> name_words, content_words;
    std::vector<double> command_cpu, command_ms, search_cpu, names_cpu, names_ms, content_cpu;
    std::size_t candidates = 0, content_hits = 0;
};

// One round over one prefix: the whole command first, then its steps alone
// on the locked index.
void profile_round(const AppHandle& app, PrefixSamples& p) {
    const auto [cmd_cpu, cmd_ms] = cost_of([&] { send_search(app, p.prefix).wait(std::chrono::seconds(60)); });
    p.command_cpu.push_back(cmd_cpu);
    p.command_ms.push_back(cmd_ms);
    auto locked = app.shared().name_index.lock();
    const NameIndex& index = **locked;
    p.search_cpu.push_back(cost_of([&] { (void)search_index(index, p.prefix); }).first);
    CandidateMap map(index);
    const auto [names_cpu, names_ms] = cost_of([&] { match_names(index, p.name_words, map); });
    p.names_cpu.push_back(names_cpu);
    p.names_ms.push_back(names_ms);
    p.candidates = map.size();
    double content_cpu = 0.0;
    if (!p.content_words.empty()) {
        content_cpu = cost_of([&] {
                          ContentSearch content(index);
                          p.content_hits = content.hits(p.content_words).size();
                      }).first;
    }
    p.content_cpu.push_back(content_cpu);
}

// The spread of samples: (largest - smallest) / median, in per cent.
double spread_pct(const std::vector<double>& v) {
    const double m = median(v);
    if (m <= 0.0) return 0.0;
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return (*hi - *lo) / m * 100.0;
}

// Profiles typing word prefix by prefix (see the head of this file).
void profile_word(const AppHandle& app, const std::string& word, long rounds) {
    std::vector<PrefixSamples> prefixes;
    for (std::size_t k = 1; k <= word.size(); ++k) {
        PrefixSamples p;
        p.prefix = word.substr(0, k);
        p.name_words = words_of(p.prefix, next_query_word);
        p.content_words = words_of(p.prefix, next_alnum_word);
        prefixes.push_back(std::move(p));
    }
    const std::size_t entries = (**app.shared().name_index.lock()).entries.size();
    for (long r = 0; r < rounds; ++r)
        for (PrefixSamples& p : prefixes) profile_round(app, p);

    std::printf("profile of typing \"%s\" at %zu entries: CPU ms on all threads, medians of %ld rounds "
                "[spread: (max-min)/median]\n",
                word.c_str(), entries, rounds);
    std::printf("  %-10s %14s %9s %13s %14s %9s %10s %9s %8s %9s %8s\n", "prefix", "command", "reply ms",
                "search_index", "match_names", "wall ms", "candidates", "content", "hits", "rest", "names %");
    double names_sum = 0.0, command_sum = 0.0;
    for (const PrefixSamples& p : prefixes) {
        const double cmd = median(p.command_cpu) * 1000.0, search = median(p.search_cpu) * 1000.0;
        const double names = median(p.names_cpu) * 1000.0, content = median(p.content_cpu) * 1000.0;
        names_sum += names;
        command_sum += cmd;
        std::printf("  %-10s %7.1f [%3.0f%%] %9.1f %13.1f %7.1f [%3.0f%%] %9.1f %10zu %9.1f %8zu %9.1f %7.0f%%\n",
                    ("\"" + p.prefix + "\"").c_str(), cmd, spread_pct(p.command_cpu), median(p.command_ms), search,
                    names, spread_pct(p.names_cpu), median(p.names_ms), p.candidates, content, p.content_hits,
                    search - names - content, cmd > 0.0 ? names / cmd * 100.0 : 0.0);
    }
    const double whole = median(prefixes.back().command_cpu) * 1000.0;
    std::printf("  match_names over the %zu prefixes: %.1f ms = %.2f x one search of \"%s\" (%.1f ms)\n",
                prefixes.size(), names_sum, whole > 0.0 ? names_sum / whole : 0.0, word.c_str(), whole);
    std::printf("  whole searches of the %zu prefixes: %.1f ms = %.2f x one search of \"%s\"\n", prefixes.size(),
                command_sum, whole > 0.0 ? command_sum / whole : 0.0, word.c_str());
    std::fflush(stdout);
}

int usage(const char* argv0) {
    std::fprintf(stderr, "usage: %s --db FILE [--home DIR] [--interval MS] [--repeat N] [--profile] WORD...\n",
                 argv0);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    limit_heaps();  // as the program does
    std::string db_path, home;
    long repeat = 10, interval_ms = 60;
    bool profile = false;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--db" && has_value) db_path = argv[++i];
        else if (a == "--home" && has_value) home = argv[++i];
        else if (a == "--repeat" && has_value) repeat = std::strtol(argv[++i], nullptr, 10);
        else if (a == "--interval" && has_value) interval_ms = std::strtol(argv[++i], nullptr, 10);
        else if (a == "--profile") profile = true;
        else words.push_back(a);
    }
    if (db_path.empty() || words.empty() || repeat < 1 || interval_ms < 0) return usage(argv[0]);
    home = bench::use_home(home);
    auto loaded = bench::app_with_index(db_path, home);
    if (!loaded) return 1;
    const AppHandle app = loaded->first;
    const auto interval = std::chrono::milliseconds(interval_ms);
    std::printf("load average %s\n", bench::load_average().c_str());
    for (const std::string& word : words) {
        // A first search of each prefix warms what the typings then read.
        for (std::size_t k = 1; k <= word.size(); ++k)
            send_search(app, word.substr(0, k)).wait(std::chrono::seconds(60));
        std::vector<double> one_cpu, one_ms, cpu, first, last;
        for (long r = 0; r < repeat; ++r) {
            const auto [search_cpu, search_ms] =
                cost_of([&] { send_search(app, word).wait(std::chrono::seconds(60)); });
            one_cpu.push_back(search_cpu);
            one_ms.push_back(search_ms);
            std::this_thread::sleep_for(interval * 2);
            const Typed t = type_word(app, word, interval);
            cpu.push_back(t.cpu_s);
            first.push_back(t.from_first_ms);
            last.push_back(t.from_last_ms);
            std::this_thread::sleep_for(interval * 2);
        }
        const double one = median(one_cpu), typed = median(cpu);
        std::printf("\"%s\": one search cpu %.1f ms, reply in %.1f ms; typed one letter per %ld ms: cpu %.1f ms "
                    "(%.2f x one search), last reply %.1f ms after the first letter, %.1f ms after the last "
                    "(medians of %ld)\n",
                    word.c_str(), one * 1000.0, median(one_ms), interval_ms, typed * 1000.0,
                    one > 0.0 ? typed / one : 0.0, median(first), median(last), repeat);
        std::fflush(stdout);
        if (profile) profile_word(app, word, repeat);
    }
    std::printf("load average %s\n", bench::load_average().c_str());
    return 0;
}
