#include "updates/restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string_view>
#include <thread>

#include "updates/program_files.h"

extern char** environ;

namespace nalvo::updates {

namespace {

using Clock = std::chrono::steady_clock;

// The processes whose parent is this one, from /proc/<pid>/stat.
std::vector<pid_t> child_processes() {
    std::vector<pid_t> kids;
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (!proc) return kids;
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // "pid (name) state ppid ...": the name may hold anything, so read after its last ')'.
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self) {
            kids.push_back(static_cast<pid_t>(pid));
        }
    }
    ::closedir(proc);
    return kids;
}

// Waits until each of pids is reaped or the deadline passes; returns those
// left. A child that has ended is left for a moment to whoever waits for it
// (reaping GLib's own children here would make it warn), then reaped here.
std::vector<pid_t> wait_reaped(std::vector<pid_t> pids, Clock::time_point deadline) {
    constexpr auto kTheirTurn = std::chrono::milliseconds(100);
    std::map<pid_t, Clock::time_point> ended;
    while (!pids.empty() && Clock::now() < deadline) {
        for (auto it = pids.begin(); it != pids.end();) {
            siginfo_t info{};
            const int r = ::waitid(P_PID, static_cast<id_t>(*it), &info, WEXITED | WNOHANG | WNOWAIT);
            bool gone = r < 0 && errno == ECHILD;
            if (r == 0 && info.si_pid == *it) {
                auto [at, inserted] = ended.emplace(*it, Clock::now());
                if (!inserted && Clock::now() - at->second >= kTheirTurn) gone = ::waitpid(*it, nullptr, WNOHANG) != 0;
            }
            it = gone ? pids.erase(it) : it + 1;
        }
        if (!pids.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pids;
}

// Marks every descriptor from 3 on close-on-exec, so that the exec closes
// them all, while a failed exec leaves them open.
void close_descriptors_on_exec() {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11: each open descriptor by itself.
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds) return;
    const int own = ::dirfd(fds);
    while (dirent* e = ::readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || fd < 3 || fd == own) continue;
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(fds);
}

}  // namespace

void end_child_processes() {
    // A few rounds, for a child that another thread starts meanwhile.
    for (int round = 0; round < 3; ++round) {
        std::vector<pid_t> kids = child_processes();
        if (kids.empty()) return;
        for (pid_t pid : kids) ::kill(pid, SIGTERM);
        kids = wait_reaped(std::move(kids), Clock::now() + std::chrono::seconds(2));
        for (pid_t pid : kids) ::kill(pid, SIGKILL);
        wait_reaped(std::move(kids), Clock::now() + std::chrono::seconds(2));
    }
}

VoidResult restart_program(const std::string& program_folder, const std::vector<std::string>& args) {
    const std::string exe = (std::filesystem::path(program_folder) / kProgramExecutable).string();
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    if (argv.empty()) argv.push_back(const_cast<char*>(exe.c_str()));
    argv.push_back(nullptr);

    const std::string mark = std::string(kUpdateRestartVariable) + "=1";
    const std::string_view name = std::string_view(mark).substr(0, mark.find('=') + 1);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with(name)) envp.push_back(*e);
    envp.push_back(const_cast<char*>(mark.c_str()));
    envp.push_back(nullptr);

    end_child_processes();
    close_descriptors_on_exec();
    ::execve(exe.c_str(), argv.data(), envp.data());
    return Error{"cannot start " + exe + ": " + std::strerror(errno)};
}

bool take_update_restart_mark() {
    const char* value = std::getenv(kUpdateRestartVariable);
    const bool marked = value && std::string_view(value) == "1";
    ::unsetenv(kUpdateRestartVariable);
    return marked;
}

}  // namespace nalvo::updates
