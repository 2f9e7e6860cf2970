#include "desktop/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/executable.h"
#include "platform/known_folders.h"
#include "platform/texts.h"

namespace nalvo {

namespace {

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Creates folder and its missing parents (mode 0700 for those it creates).
bool make_folders(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    std::string::size_type slash = folder.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !make_folders(folder.substr(0, slash))) return false;
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes text to a temporary file beside path and renames it over path, so a
// reader sees the old file or the new one, never a part of it.
void replace_file(const std::string& folder, const std::string& path, const std::string& text) {
    std::string tmp = folder + "/." + kAutostartFileName + ".XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return;
    bool ok = ::fchmod(fd, 0644) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace

std::optional<std::string> autostart_folder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && is_absolute(config)) return std::string(config) + "/autostart";
    auto home = platform::known_folder(platform::KnownFolder::Profile);
    if (!home) return std::nullopt;
    return *home + "/.config/autostart";
}

bool autostart_enabled_in(const std::string& folder) {
    struct stat st {};
    std::string path = folder + "/" + kAutostartFileName;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void set_autostart_in(const std::string& folder, bool enable, const std::string& exe_path) {
    std::string path = folder + "/" + kAutostartFileName;
    struct stat st {};
    // Something of that name that is not a regular file (followed through a
    // link) is the user's: it is neither replaced nor removed.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return;
    if (!enable) {
        ::unlink(path.c_str());
        return;
    }
    if (!is_absolute(exe_path) || !make_folders(folder)) return;
    replace_file(folder, path, autostart_entry_text(exe_path));
}

bool autostart_enabled() {
    auto folder = autostart_folder();
    return folder && autostart_enabled_in(*folder);
}

void set_autostart(bool enable) {
    auto folder = autostart_folder();
    if (!folder) return;
    std::string exe;
    if (enable) {
        auto found = executable_path();
        if (!found) return;
        exe = std::move(*found);
    }
    set_autostart_in(*folder, enable, exe);
}

std::string quote_exec_argument(const std::string& arg) {
    // The quoting rule inside the double quotes first...
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // ...then the escapes of a string value, which desktops undo before they
    // apply the quoting rule, and the doubling that keeps '%' a plain character.
    std::string out;
    for (char c : quoted) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '%': out += "%%"; break;
            default: out += c;
        }
    }
    return out;
}

std::string autostart_exec(const std::string& exe_path) {
    // Launchers read the program's name with fewer of the rules than its
    // arguments (see the header); env, found by its bare name, hands the
    // path on unchanged.
    const bool plain_name = std::none_of(exe_path.begin(), exe_path.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f || std::string_view("%\"'`$\\").find(c) != std::string_view::npos;
    });
    const bool through_env = !plain_name && exe_path.find('=') == std::string::npos;
    return (through_env ? "env " : "") + quote_exec_argument(exe_path) + " --background";
}

std::string autostart_entry_text(const std::string& exe_path) {
    return std::string("[Desktop Entry]\n") + "Type=Application\n" + "Name=" + kProductName + "\n" +
           "Exec=" + autostart_exec(exe_path) + "\n" + "Terminal=false\n";
}

}  // namespace nalvo
