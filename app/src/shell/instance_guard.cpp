#include "shell/instance_guard.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nalvo::shell {

namespace {

// Without a session bus GApplication owns no name, so nothing would keep a
// second copy from running: a lock on a file keyed by the identifier stands
// in, in the user's runtime folder ($XDG_RUNTIME_DIR; where that is unset,
// GLib's stand-in for it, the user's cache folder). The lock is held while
// the process lives; its descriptor is closed on exec, so no program started
// from here keeps it, and a restart takes it anew.
// True when the lock was taken, false when another copy holds it.
Result<bool> take_instance_lock(const std::string& identifier) {
    const std::string path = std::string(g_get_user_runtime_dir()) + "/" + identifier + ".lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Error{"cannot open " + path + ": " + std::strerror(errno)};
    int locked;
    while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked == 0) return true;  // fd stays open for the rest of the run
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return false;
    return Error{"cannot lock " + path + ": " + std::strerror(err)};
}

}  // namespace

Result<std::variant<InstanceGuard, HandedOver, AlreadyRunning>> claim_single_instance(const std::string& identifier,
                                                                                      int argc, char** argv) {
    using Claimed = std::variant<InstanceGuard, HandedOver, AlreadyRunning>;
    if (!g_application_id_is_valid(identifier.c_str()))
        return Error{"the identifier \"" + identifier + "\" is not a valid application id"};
    g_autoptr(GApplication) app = g_application_new(identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_autoptr(GError) error = nullptr;
    if (!g_application_register(app, nullptr, &error))
        return Error{error ? error->message : "cannot register on the session bus"};
    if (g_application_get_is_remote(app)) {
        // Sends the arguments and the working folder to the running copy and
        // waits for its answer.
        (void)g_application_run(app, argc, argv);
        return Claimed(HandedOver{});
    }
    if (!g_application_get_dbus_connection(app)) {
        auto locked = take_instance_lock(identifier);
        if (!locked) return locked.error();
        if (!*locked) return Claimed(AlreadyRunning{});
    }
    return Claimed(InstanceGuard{g_steal_pointer(&app)});
}

}  // namespace nalvo::shell
