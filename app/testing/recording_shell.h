// An in-memory window shell: it keeps a Shared of its own and records every
// event emitted, every menu text set, every window hidden, every clipboard text
// and every open and reveal asked of its launcher, in order; nothing is shown
// or started. Used by tests and by programs that run the service without a
// window. Also a responder that records the answer of one command call.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "state/app_handle.h"
#include "state/shared.h"

namespace nalvo {

// A launcher that starts nothing and records what it was asked, in order.
class RecordingLauncher : public platform::Launcher {
public:
    struct Call {
        std::string action;  // "open" or "reveal"
        std::string path;
        bool operator==(const Call&) const = default;
    };
    VoidResult open(const std::string& path) override;
    VoidResult reveal(const std::string& path) override;
    std::vector<Call> calls() const;
    // Makes every later call fail (after recording it).
    void fail(bool fail);

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    bool fail_ = false;
};

class RecordingShell : public AppShell {
public:
    struct Emitted {
        std::string event;
        std::string payload;
    };
    struct MenuText {
        std::string item;
        std::string text;
    };

    Shared& shared() override { return shared_; }
    VoidResult emit(std::string_view event, std::string_view payload_json) override;
    VoidResult set_menu_item_text(const MenuItemHandle& item, const std::string& text) override;
    VoidResult set_menu_item_checked(const MenuItemHandle& item, bool checked) override;
    VoidResult build_tray(TrayIconConfig config) override;
    void register_hotkey(const Hotkey& hotkey, std::function<void(VoidResult)> done) override;
    bool has_window(std::string_view label) override;
    Result<bool> window_visible(std::string_view label) override;
    VoidResult centre_window(std::string_view label) override;
    VoidResult show_window(std::string_view label) override;
    VoidResult focus_window(std::string_view label) override;
    void hide_window(std::string_view label) override;
    VoidResult set_clipboard_text(const std::string& text) override;
    platform::Launcher& launcher() override { return launcher_; }
    VoidResult request_exit(int code) override;
    void request_restart() override;

    // The shell has one window, "search", hidden, unless told otherwise.
    void set_windows(std::vector<std::string> labels);
    // Makes the visibility question fail.
    void fail_visibility(bool fail);
    // The window operations asked, in order, as "centre:search", "show:search",
    // "focus:search", "hide:search".
    std::vector<std::string> window_ops() const;
    // The trays built, the hot keys registered, the exit codes asked for and
    // the number of restarts asked for.
    std::vector<TrayIconConfig> trays() const;
    std::vector<Hotkey> hotkeys() const;
    std::vector<int> exit_requests() const;
    int restart_requests() const;
    // Makes the hot-key registration fail with this text (empty: succeed).
    void fail_hotkey(std::string text);
    std::vector<std::pair<std::string, bool>> menu_checks() const;

    std::vector<Emitted> emitted() const;
    // The labels of the windows hidden, in order.
    std::vector<std::string> hidden_windows() const;
    std::vector<std::string> clipboard_texts() const;
    RecordingLauncher& recording_launcher() { return launcher_; }
    // Makes every later clipboard write fail (after recording it).
    void fail_clipboard(bool fail);
    std::vector<MenuText> menu_texts() const;
    // The payloads of the "status" events, in order.
    std::vector<std::string> status_payloads() const;
    std::size_t count_of(std::string_view event) const;
    void clear();

    // Waits until pred(emitted so far) holds or timeout passes; the result of pred.
    bool wait_for(const std::function<bool(const std::vector<Emitted>&)>& pred,
                  std::chrono::milliseconds timeout);

    // Makes every later emit fail (to test that failures are dropped).
    void fail_emits(bool fail);

private:
    Shared shared_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Emitted> emitted_;
    std::vector<MenuText> menu_texts_;
    std::vector<std::string> hidden_;
    std::vector<std::string> clipboard_;
    bool fail_emits_ = false;
    bool fail_clipboard_ = false;
    std::vector<std::string> windows_{"search"};
    std::vector<std::string> visible_;
    bool fail_visibility_ = false;
    std::vector<std::string> window_ops_;
    std::vector<TrayIconConfig> trays_;
    std::vector<Hotkey> hotkeys_;
    std::string hotkey_failure_;
    std::vector<int> exits_;
    int restarts_ = 0;
    std::vector<std::pair<std::string, bool>> menu_checks_;
    RecordingLauncher launcher_;
};

// A handle over a new RecordingShell, and the shell itself.
inline std::pair<AppHandle, std::shared_ptr<RecordingShell>> make_recording_app() {
    auto shell = std::make_shared<RecordingShell>();
    return {AppHandle(shell), shell};
}

// Records the answer of one command call; wait() returns it once it came.
class RecordedReply {
public:
    struct Answer {
        bool resolved = false;  // resolve (true) or reject (false)
        std::string text;       // the JSON reply or the error text
        int calls = 0;          // how often the responder was called in all
    };
    // A responder whose answer this object records; it keeps the record alive.
    Responder responder();
    // The answer, or nothing when none came within timeout.
    std::optional<Answer> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool answered() const;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<Answer> answer;
        int calls = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace nalvo
