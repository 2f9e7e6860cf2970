#include "extract/pdf_text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/executable.h"

extern char** environ;

namespace nalvo {

namespace {

using Clock = std::chrono::steady_clock;

// Larger replies are taken for a broken helper.
constexpr std::uint64_t kMaxReplyBytes = std::uint64_t{1} << 30;

struct Helper {
    pid_t pid = -1;
    int fd = -1;  // our end of the socket pair: the helper's stdin and stdout
};

std::mutex g_mutex;
Helper g_helper;
std::chrono::milliseconds g_time_limit = kPdfTimeLimit;

bool executable(const std::string& p) { return !p.empty() && ::access(p.c_str(), X_OK) == 0; }

std::string find_helper() {
    if (const char* env = std::getenv("NALVO_PDF_HELPER"); env && *env) return env;
    if (std::optional<std::string> folder = executable_folder()) {
        std::string beside = *folder + "/nalvo-pdf-helper";
        if (executable(beside)) return beside;
    }
#ifdef NALVO_PDF_HELPER_BUILD_PATH
    if (executable(NALVO_PDF_HELPER_BUILD_PATH)) return NALVO_PDF_HELPER_BUILD_PATH;
#endif
    return {};
}

void end_helper() {
    if (g_helper.fd >= 0) ::close(g_helper.fd);
    if (g_helper.pid > 0) {
        ::kill(g_helper.pid, SIGKILL);
        while (::waitpid(g_helper.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    g_helper = Helper{};
}

// Starts a helper whose standard input and output are one end of a socket
// pair (so that writes to a dead helper fail with EPIPE instead of raising
// SIGPIPE), with standard error discarded and no other descriptor inherited.
bool start_helper() {
    const std::string exe = find_helper();
    if (exe.empty()) return false;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&fa, sv[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, sv[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(sv[1]);
    if (rc != 0) {
        ::close(sv[0]);
        return false;
    }
    g_helper = Helper{pid, sv[0]};
    return true;
}

bool send_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

enum class Received { All, Closed, Late };

// Reads exactly n bytes, appending them to out, before the deadline.
Received recv_exact(int fd, std::string& out, std::size_t n, Clock::time_point deadline) {
    char buf[64 * 1024];
    while (n > 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Received::Late;
        pollfd p{fd, POLLIN, 0};
        const int pr = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        if (pr < 0 && errno == EINTR) continue;
        if (pr < 0) return Received::Closed;
        if (pr == 0) continue;  // the loop re-checks the deadline
        const ssize_t r = ::recv(fd, buf, std::min(n, sizeof buf), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return Received::Closed;
        out.append(buf, static_cast<std::size_t>(r));
        n -= static_cast<std::size_t>(r);
    }
    return Received::All;
}

enum class Outcome {
    Text,        // the helper's text
    None,        // the helper could not read the document
    NotSent,     // the helper was gone before the request reached it
    HelperLost,  // the helper ended, or sent something that is no reply
    TimedOut,    // no whole reply within the time limit
};

Outcome round_trip(const std::string& path, std::string& text) {
    const auto deadline = Clock::now() + g_time_limit;
    std::string request(sizeof(std::uint32_t), '\0');
    const auto len = static_cast<std::uint32_t>(path.size());
    std::memcpy(request.data(), &len, sizeof len);
    request += path;
    if (!send_all(g_helper.fd, request.data(), request.size())) return Outcome::NotSent;

    std::string head;
    if (const Received r = recv_exact(g_helper.fd, head, 9, deadline); r != Received::All) {
        return r == Received::Late ? Outcome::TimedOut : Outcome::HelperLost;
    }
    std::uint64_t n = 0;
    std::memcpy(&n, head.data() + 1, sizeof n);
    const auto status = static_cast<unsigned char>(head[0]);
    if ((status != kPdfReplyText && status != kPdfReplyNone) || n > kMaxReplyBytes) return Outcome::HelperLost;
    text.clear();
    text.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, 1 << 24)));
    if (const Received r = recv_exact(g_helper.fd, text, static_cast<std::size_t>(n), deadline); r != Received::All) {
        return r == Received::Late ? Outcome::TimedOut : Outcome::HelperLost;
    }
    return status == kPdfReplyText ? Outcome::Text : Outcome::None;
}

}  // namespace

std::optional<std::string> extract_pdf_text(const std::string& path) {
    if (path.size() > kPdfMaxPathBytes) return std::nullopt;
    std::lock_guard lock(g_mutex);
    // A helper that is gone is replaced before the request. One that ends while
    // the document is with it may have been ended from outside before it read
    // the request, so a helper that had served earlier documents gets one retry
    // with a new helper; a new helper that ends on the document, or any helper
    // that runs past the time limit, makes the document yield none.
    if (g_helper.pid > 0 && ::waitpid(g_helper.pid, nullptr, WNOHANG) == g_helper.pid) {
        g_helper.pid = -1;
        end_helper();
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool fresh = g_helper.pid <= 0;
        if (fresh && !start_helper()) return std::nullopt;
        std::string text;
        switch (round_trip(path, text)) {
            case Outcome::Text:
                return text;
            case Outcome::None:
                return std::nullopt;
            case Outcome::NotSent:
            case Outcome::HelperLost:
                end_helper();
                if (fresh) return std::nullopt;
                break;
            case Outcome::TimedOut:
                end_helper();
                return std::nullopt;
        }
    }
    return std::nullopt;
}

void set_pdf_time_limit(std::chrono::milliseconds limit) {
    std::lock_guard lock(g_mutex);
    g_time_limit = limit;
}

void stop_pdf_helper() {
    std::lock_guard lock(g_mutex);
    end_helper();
}

}  // namespace nalvo
