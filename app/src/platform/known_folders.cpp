/*
 * Finds the user's folders from environment variables, the password database and user-dirs.dirs.
 * known_folder picks the source: the three XDG user folders go through user_dir, which loads the
 * file, has parse_user_dirs extract the value and rejects the home folder; the others come from
 * the environment or home_dir. Nothing is cached, and a missing source yields nullopt rather than
 * an error, except that temp_dir has a fixed fallback.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "text/path.h"

namespace nalvo::platform {

namespace {

// A variable that is set but empty counts as unset, so callers may read the first character.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// Stops at one character so that the root "/" survives; "/a//" becomes "/a".
std::string strip_trailing_separators(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

std::optional<std::string> home_dir() {
    if (auto h = env("HOME")) return strip_trailing_separators(*h);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit, hence the fallback size.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw;
    struct passwd* found = nullptr;
    // A missing entry is no error for getpwuid_r: it returns 0 and leaves found null, so both are
    // tested. The strings lie in buf and are copied before it goes.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir ||
        !*found->pw_dir)
        return std::nullopt;
    return strip_trailing_separators(found->pw_dir);
}

std::optional<std::string> config_dir() {
    if (auto c = env("XDG_CONFIG_HOME")) return strip_trailing_separators(*c);
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home + "/.config";
}

// The same folder as the home folder: equal components, or the same file once
// links are followed.
bool is_home_folder(const std::string& folder, const std::string& home) {
    if (text::paths_equal(folder, home)) return true;
    struct stat a, b;
    // If either path cannot be examined, for example a folder that does not exist, they count as
    // different.
    return ::stat(folder.c_str(), &a) == 0 && ::stat(home.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

std::optional<std::string> user_dir(const char* key) {
    const auto config = config_dir();
    if (!config) return std::nullopt;
    std::ifstream in(*config + "/user-dirs.dirs", std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    const auto home = home_dir();
    // With no home known the parser gets an empty string and skips "$HOME" lines, while absolute
    // ones still work.
    auto folder = parse_user_dirs(text.str(), key, home.value_or(""));
    // xdg-user-dirs disables a folder by pointing it at the home folder itself.
    if (folder && home && is_home_folder(*folder, *home)) return std::nullopt;
    return folder;
}

}  // namespace

// Keeps the last usable line for the key; a malformed line is skipped and does not clear an
// earlier result.
std::optional<std::string> parse_user_dirs(const std::string& text, const std::string& key,
                                           const std::string& home) {
    std::optional<std::string> result;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;

        std::size_t i = 0;
        const auto blanks = [&] {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        };
        blanks();
        if (line.substr(i, key.size()) != key) continue;
        i += key.size();
        blanks();
        // The key was compared only as a prefix, so requiring '=' here rules out longer names that
        // begin with it.
        if (i >= line.size() || line[i] != '=') continue;
        ++i;
        blanks();
        if (i >= line.size() || line[i] != '"') continue;
        ++i;
        bool relative = false;
        if (line.substr(i, 5) == "$HOME") {
            i += 5;
            relative = true;
        } else if (i >= line.size() || line[i] != '/') {
            continue;
        }
        const std::size_t quote = line.rfind('"');
        // With no closing quote, rfind finds the opening one, which lies before i.
        if (quote == std::string_view::npos || quote < i) continue;
        std::string value(line.substr(i, quote - i));
        if (!value.empty() && value.back() == '/') value.pop_back();
        if (relative) {
            if (home.empty()) continue;
            std::string joined = home;
            std::size_t v = 0;
            while (v < value.size() && value[v] == '/') ++v;
            // With home "/home/u", "$HOME/Desktop" gives "/home/u/Desktop", and "$HOME/" gives the
            // home folder itself, which user_dir then rejects.
            if (v < value.size()) {
                if (joined.back() != '/') joined += '/';
                joined += value.substr(v);
            }
            value = std::move(joined);
        }
        if (value.empty()) continue;
        result = strip_trailing_separators(std::move(value));
    }
    return result;
}

std::optional<std::string> known_folder(KnownFolder which) {
    switch (which) {
        case KnownFolder::Desktop: return user_dir("XDG_DESKTOP_DIR");
        case KnownFolder::Documents: return user_dir("XDG_DOCUMENTS_DIR");
        case KnownFolder::Downloads: return user_dir("XDG_DOWNLOAD_DIR");
        case KnownFolder::LocalAppData: {
            // A relative value is ignored in favour of the default.
            if (auto d = env("XDG_DATA_HOME"); d && (*d)[0] == '/') return strip_trailing_separators(*d);
            auto home = home_dir();
            if (!home) return std::nullopt;
            return *home + "/.local/share";
        }
        case KnownFolder::Profile: return home_dir();
    }
    return std::nullopt;
}

std::string temp_dir() {
    if (auto t = env("TMPDIR")) return strip_trailing_separators(*t);
    return "/tmp";
}

}  // namespace nalvo::platform
