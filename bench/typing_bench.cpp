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
//   nalvo_bench_typing --db FILE [--home DIR] [--interval MS] [--repeat N] WORD...
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/page_memory.h"
#include "commands/commands.h"
#include "search_app.h"
#include "state/json_text.h"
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

int usage(const char* argv0) {
    std::fprintf(stderr, "usage: %s --db FILE [--home DIR] [--interval MS] [--repeat N] WORD...\n", argv0);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    limit_heaps();  // as the program does
    std::string db_path, home;
    long repeat = 10, interval_ms = 60;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--db" && has_value) db_path = argv[++i];
        else if (a == "--home" && has_value) home = argv[++i];
        else if (a == "--repeat" && has_value) repeat = std::strtol(argv[++i], nullptr, 10);
        else if (a == "--interval" && has_value) interval_ms = std::strtol(argv[++i], nullptr, 10);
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
            const double c0 = bench::process_cpu_seconds();
            const auto t0 = Clock::now();
            send_search(app, word).wait(std::chrono::seconds(60));
            one_ms.push_back(ms_between(t0, Clock::now()));
            one_cpu.push_back(bench::process_cpu_seconds() - c0);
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
    }
    std::printf("load average %s\n", bench::load_average().c_str());
    return 0;
}
