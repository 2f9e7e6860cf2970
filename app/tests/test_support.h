// Helpers of the app tests: temporary folders with real files, environment
// variables set for one test, an index database in a temporary folder, a
// test body run in a child process, with a private message bus.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/index_db.h"
#include "db/sqlite.h"

namespace nalvo::test {

namespace fs = std::filesystem;

// Owns a uniquely named folder and deletes it with its contents on destruction. Copying is
// disabled because two owners would both remove the same folder.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and the
        // final name is known only after the call.
        std::string tmpl = (fs::temp_directory_path() / "nalvo-app-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        // Make everything removable again (tests take permissions away).
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            // Runs before the iterator moves on and enters the directory, so one without
            // permissions can be opened by then. Links are skipped because chmod follows them and
            // would change a target outside the folder.
            if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
        }
        ::chmod(path_.c_str(), 0755);
        // The error_code form reports failure without throwing, as a destructor must not throw
        // here.
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

inline void write_file(const std::string& path, const std::string& content = "x") {
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream closes at the end of the statement, so the content is handed to the
    // system before the function returns.
    std::ofstream(path, std::ios::binary) << content;
}

inline void make_dir(const std::string& path) { fs::create_directories(path); }

// Sets (or unsets, with nothing) environment variables for its lifetime.
class EnvGuard {
public:
    void set(const std::string& name, const std::optional<std::string>& value) {
        // Only the first set of a name saves the old value. Saving again on a second set would
        // store the test's own value and restore that.
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    ~EnvGuard() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    // An empty optional records that the variable did not exist, so the destructor unsets it again
    // instead of leaving it empty.
    std::map<std::string, std::optional<std::string>> saved_;
};

// On failure the test is marked failed but goes on with an empty connection, since a fatal check
// cannot be used in a function that returns a value.
inline db::Conn open_db(const std::string& path) {
    auto r = open_index_db(path);
    if (!r) {
        ADD_FAILURE() << r.error().text;
        return {};
    }
    return std::move(r.value());
}

// The stored paths of `files`, sorted.
inline std::set<std::string> stored_paths(sqlite3* db) {
    std::set<std::string> out;
    db::Stmt s = db::prepare(db, "SELECT path FROM files");
    while (s && s.step() == SQLITE_ROW) out.insert(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)));
    return out;
}

// Reads the first column of the first row. -1 stands for a statement that cannot be prepared or
// yields no row, so it suits queries whose result is not negative, such as counts.
inline std::int64_t query_int(sqlite3* db, const char* sql) {
    db::Stmt s = db::prepare(db, sql);
    if (!s || s.step() != SQLITE_ROW) return -1;
    return sqlite3_column_int64(s.get(), 0);
}

// Waits until pred holds or timeout passes; the last result of pred.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the deadline catches a condition that came true during the final sleep,
    // and makes a zero timeout still test once.
    return pred();
}

// GLib's D-Bus code starts threads of its own that live to the end of the
// process. The tests that use it run their body in a child process (a fresh
// run of this program), so that those threads never meet the rest of the suite.
template <typename F>
void in_child_process(F&& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A private message bus for the body of one test, run in a child process: it
// is that process's session bus too, and it starts no service on demand.
template <typename F>
void with_private_bus(F&& body) {
    gchar* daemon = g_find_program_in_path("dbus-daemon");
    if (!daemon) GTEST_SKIP() << "dbus-daemon is not installed";
    g_free(daemon);
    in_child_process([&] {
        GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus);
        body(std::string(g_test_dbus_get_bus_address(bus)));
        g_test_dbus_down(bus);
        g_object_unref(bus);
    });
}

}  // namespace nalvo::test
