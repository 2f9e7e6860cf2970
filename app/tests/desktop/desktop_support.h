// Helpers of the desktop tests: running the main loop until something holds,
// helper programs run to their end or kept running beside the test (the fake
// watcher and portal, trayer), and reading a log file they write.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace nalvo::test {

inline const std::string kPython = NALVO_PYTHON3;
inline const std::string kScripts = NALVO_DESKTOP_TEST_DIR;

// Runs the default main context until pred holds or timeout passes; pred's value.
inline bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        GSource* tick = g_timeout_source_new(20);
        g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(tick, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        g_source_destroy(tick);
        g_source_unref(tick);
    }
    return true;
}

inline void pump_for(std::chrono::milliseconds time) {
    auto end = std::chrono::steady_clock::now() + time;
    pump_until([&] { return std::chrono::steady_clock::now() >= end; }, time + std::chrono::seconds(1));
}

inline std::vector<const gchar*> c_argv(const std::vector<std::string>& argv) {
    std::vector<const gchar*> out;
    for (const auto& a : argv) out.push_back(a.c_str());
    out.push_back(nullptr);
    return out;
}

struct Ran {
    bool ok = false;  // started and exited with status 0
    std::string out;
    std::string err;
};

// Runs argv to its end while the main loop keeps running (the helper may talk
// to this process over the bus).
inline Ran run(const std::vector<std::string>& argv) {
    GError* error = nullptr;
    auto args = c_argv(argv);
    GSubprocess* p = g_subprocess_newv(args.data(),
                                       static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                                     G_SUBPROCESS_FLAGS_STDERR_PIPE),
                                       &error);
    Ran ran;
    if (!p) {
        ran.err = error->message;
        g_error_free(error);
        return ran;
    }
    struct Done {
        bool done = false;
        gchar* out = nullptr;
        gchar* err = nullptr;
    } done;
    g_subprocess_communicate_utf8_async(
        p, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
            auto* d = static_cast<Done*>(data);
            g_subprocess_communicate_utf8_finish(G_SUBPROCESS(src), res, &d->out, &d->err, nullptr);
            d->done = true;
        },
        &done);
    pump_until([&] { return done.done; }, std::chrono::seconds(30));
    if (!done.done) {
        g_subprocess_force_exit(p);
        pump_until([&] { return done.done; }, std::chrono::seconds(5));
    }
    ran.ok = done.done && g_subprocess_get_if_exited(p) && g_subprocess_get_exit_status(p) == 0;
    ran.out = done.out ? done.out : "";
    ran.err = done.err ? done.err : "";
    g_free(done.out);
    g_free(done.err);
    g_object_unref(p);
    return ran;
}

// A helper program that runs beside the test until stopped.
class Helper {
public:
    explicit Helper(const std::vector<std::string>& argv, bool with_stdin = false) {
        GError* error = nullptr;
        auto args = c_argv(argv);
        process_ = g_subprocess_newv(
            args.data(), with_stdin ? G_SUBPROCESS_FLAGS_STDIN_PIPE : G_SUBPROCESS_FLAGS_NONE, &error);
        if (!process_) {
            ADD_FAILURE() << "cannot start " << argv[0] << ": " << error->message;
            g_error_free(error);
        }
    }
    ~Helper() { stop(); }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    void write_line(const std::string& line) {
        if (!process_) return;
        std::string text = line + "\n";
        GOutputStream* in = g_subprocess_get_stdin_pipe(process_);
        g_output_stream_write_all(in, text.data(), text.size(), nullptr, nullptr, nullptr);
        g_output_stream_flush(in, nullptr, nullptr);
    }

    // Ends the helper and waits (with the main loop running) until it is gone.
    void stop() {
        if (!process_) return;
        g_subprocess_send_signal(process_, SIGTERM);
        bool gone = false;
        g_subprocess_wait_async(
            process_, nullptr,
            [](GObject*, GAsyncResult*, gpointer flag) { *static_cast<bool*>(flag) = true; }, &gone);
        if (!pump_until([&] { return gone; }, std::chrono::seconds(5))) g_subprocess_force_exit(process_);
        pump_until([&] { return gone; }, std::chrono::seconds(5));
        g_object_unref(process_);
        process_ = nullptr;
    }

private:
    GSubprocess* process_ = nullptr;
};

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline int count_lines(const std::string& text, const std::string& line) {
    int n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
}

}  // namespace nalvo::test
