// A fixture for the running service: a home folder in a temporary folder with
// the environment pointing at it (the user folders, the data folder), and a
// recording shell whose Shared index start fills. The indexer thread that a
// test starts is ended at its end.
#pragma once

#include <nlohmann/json.hpp>

#include "state/shared.h"
#include "testing/recording_shell.h"
#include "batch_window.h"
#include "test_support.h"

namespace nalvo::test {

using namespace std::chrono_literals;

class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        home = dir / "home";
        make_dir(home);
        env.set("HOME", home);
        env.set("XDG_CONFIG_HOME", dir / "config");
        env.set("XDG_DATA_HOME", dir / "data");
        env.set("TMPDIR", dir / "tmp");
    }
    void TearDown() override {
        // Ends the indexer thread: closing the channel lets its loop return,
        // and it then releases its copy of the handle.
        if (auto& sender = *app.shared().command_sender.lock()) sender->close();
        EXPECT_TRUE(eventually([&] { return shell.use_count() == 2; }, 10s));
    }
    void user_dirs(const std::string& text) { write_file(dir / "config/user-dirs.dirs", text); }
    nlohmann::json last_status() { return nlohmann::json::parse(shell->status_payloads().back()); }
    bool status_message_is(const std::string& m) {
        return !shell->status_payloads().empty() && last_status()["message"] == m;
    }
    std::set<std::string> names() {
        std::set<std::string> out;
        auto index = app.shared().name_index.lock();
        if (*index)
            for (const auto& e : (*index)->entries) out.insert(std::string(e.path()));
        return out;
    }

    ShortBatchWindow window;
    TempDir dir;
    EnvGuard env;
    std::string home;
    std::pair<AppHandle, std::shared_ptr<RecordingShell>> made = make_recording_app();
    AppHandle& app = made.first;
    std::shared_ptr<RecordingShell>& shell = made.second;
};

}  // namespace nalvo::test
