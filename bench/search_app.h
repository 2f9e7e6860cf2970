// The search command's setting for benchmarks: an in-memory shell whose name
// index is loaded from an index database, as index start loads it.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "db/index_db.h"
#include "search/name_index.h"
#include "state/shared.h"
#include "testing/recording_shell.h"
#include "text/path.h"

namespace nalvo::bench {

// $HOME set to home when it is not empty (index start and every reply row read
// the profile folder from it); the profile folder that is then in use.
inline std::string use_home(const std::string& home) {
    if (!home.empty()) setenv("HOME", home.c_str(), 1);
    const char* env_home = std::getenv("HOME");
    return env_home ? env_home : "";
}

// A recording app with the name index of db_path loaded (profile folder home),
// or nothing when the file cannot be opened (said on standard error).
inline std::optional<std::pair<AppHandle, std::shared_ptr<RecordingShell>>> app_with_index(const std::string& db_path,
                                                                                         const std::string& home) {
    auto conn = open_index_db(db_path);
    if (!conn) {
        std::fprintf(stderr, "cannot open %s: %s\n", db_path.c_str(), conn.error().text.c_str());
        return std::nullopt;
    }
    auto made = make_recording_app();
    NameIndex index;
    index.conn = std::move(conn.value());
    index.base_depth = home.empty() ? 0 : text::component_count(home);
    const auto t0 = std::chrono::steady_clock::now();
    load_name_index(index);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "loaded %zu entries in %.2f s (profile folder %s)\n", index.entries.size(), s, home.c_str());
    *made.first.shared().name_index.lock() = std::move(index);
    return made;
}

}  // namespace nalvo::bench
