/*
 * Stands in for the launcher, the window shell and a reply's receiver in tests: calls are written
 * to lists and answered with success unless a failure was set. A test sets up windows and failures
 * first, runs the code under test, then reads copies of the lists. The shell's state sits behind
 * one mutex, so calls may come from several threads. emit() and set_menu_item_text() also signal
 * changed_, on which wait_for() sleeps; RecordedReply has its own mutex and signal for a single
 * answer.
 */
#include "testing/recording_shell.h"

#include <algorithm>

namespace nalvo {

// The call is recorded before the failure test, so a refused one shows up in calls() as well.
VoidResult RecordingLauncher::open(const std::string& path) {
    std::lock_guard lock(mutex_);
    calls_.push_back({"open", path});
    if (fail_) return Error{"open refused"};
    return ok_result();
}

VoidResult RecordingLauncher::reveal(const std::string& path) {
    std::lock_guard lock(mutex_);
    calls_.push_back({"reveal", path});
    if (fail_) return Error{"reveal refused"};
    return ok_result();
}

std::vector<RecordingLauncher::Call> RecordingLauncher::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// Holds for open() and reveal() alike until it is called again with false.
void RecordingLauncher::fail(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
}

void RecordingShell::hide_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    hidden_.emplace_back(label);
    window_ops_.push_back("hide:" + std::string(label));
    // Does nothing for a window that is not visible; the hide is recorded all the same, once in
    // hidden_ and once in window_ops_.
    std::erase(visible_, std::string(label));
}

// Knows only the labels given to set_windows(); showing a window does not add it.
bool RecordingShell::has_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    return std::find(windows_.begin(), windows_.end(), label) != windows_.end();
}

// A set failure wins over an unknown label, and that over the state. After set_windows({"main"})
// and show_window("main") the result is true, after hide_window("main") false; a window shown but
// never listed is still an error.
Result<bool> RecordingShell::window_visible(std::string_view label) {
    std::lock_guard lock(mutex_);
    if (fail_visibility_) return Error{"visibility unknown"};
    if (std::find(windows_.begin(), windows_.end(), label) == windows_.end()) return Error{"no such window"};
    return std::find(visible_.begin(), visible_.end(), label) != visible_.end();
}

VoidResult RecordingShell::centre_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    window_ops_.push_back("centre:" + std::string(label));
    return ok_result();
}

VoidResult RecordingShell::show_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    window_ops_.push_back("show:" + std::string(label));
    // Keeps a label in visible_ at most once, while window_ops_ gets an entry for each call.
    if (std::find(visible_.begin(), visible_.end(), label) == visible_.end()) visible_.emplace_back(label);
    return ok_result();
}

VoidResult RecordingShell::focus_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    window_ops_.push_back("focus:" + std::string(label));
    return ok_result();
}

// Replaces the whole list and leaves visible_ alone, so a label shown earlier counts as visible as
// soon as it is listed.
void RecordingShell::set_windows(std::vector<std::string> labels) {
    std::lock_guard lock(mutex_);
    windows_ = std::move(labels);
}

void RecordingShell::fail_visibility(bool fail) {
    std::lock_guard lock(mutex_);
    fail_visibility_ = fail;
}

std::vector<std::string> RecordingShell::window_ops() const {
    std::lock_guard lock(mutex_);
    return window_ops_;
}

// Does not signal changed_, so a test cannot wait for this record with wait_for().
VoidResult RecordingShell::set_menu_item_checked(const MenuItemHandle& item, bool checked) {
    std::lock_guard lock(mutex_);
    menu_checks_.emplace_back(item.id, checked);
    return ok_result();
}

std::vector<std::pair<std::string, bool>> RecordingShell::menu_checks() const {
    std::lock_guard lock(mutex_);
    return menu_checks_;
}

VoidResult RecordingShell::build_tray(TrayIconConfig config) {
    std::lock_guard lock(mutex_);
    trays_.push_back(std::move(config));
    return ok_result();
}

std::vector<TrayIconConfig> RecordingShell::trays() const {
    std::lock_guard lock(mutex_);
    return trays_;
}

// Calls done before returning, on the caller's thread. The hotkey is recorded even when the
// registration is to fail.
void RecordingShell::register_hotkey(const Hotkey& hotkey, std::function<void(VoidResult)> done) {
    std::string failure;
    {
        // The lock ends before done runs, so that done may call this shell again, for example
        // hotkeys(), without blocking on a mutex its own thread holds.
        std::lock_guard lock(mutex_);
        hotkeys_.push_back(hotkey);
        failure = hotkey_failure_;
    }
    done(failure.empty() ? ok_result() : VoidResult(Error{failure}));
}

std::vector<Hotkey> RecordingShell::hotkeys() const {
    std::lock_guard lock(mutex_);
    return hotkeys_;
}

// An empty text makes registrations succeed again.
void RecordingShell::fail_hotkey(std::string text) {
    std::lock_guard lock(mutex_);
    hotkey_failure_ = std::move(text);
}

// Only notes the code and returns; the test process keeps running.
VoidResult RecordingShell::request_exit(int code) {
    std::lock_guard lock(mutex_);
    exits_.push_back(code);
    return ok_result();
}

void RecordingShell::request_restart() {
    std::lock_guard lock(mutex_);
    ++restarts_;
}

std::vector<int> RecordingShell::exit_requests() const {
    std::lock_guard lock(mutex_);
    return exits_;
}

int RecordingShell::restart_requests() const {
    std::lock_guard lock(mutex_);
    return restarts_;
}

// A refused text is recorded too, unlike a refused emit().
VoidResult RecordingShell::set_clipboard_text(const std::string& text) {
    std::lock_guard lock(mutex_);
    clipboard_.push_back(text);
    if (fail_clipboard_) return Error{"clipboard refused"};
    return ok_result();
}

std::vector<std::string> RecordingShell::hidden_windows() const {
    std::lock_guard lock(mutex_);
    return hidden_;
}

std::vector<std::string> RecordingShell::clipboard_texts() const {
    std::lock_guard lock(mutex_);
    return clipboard_;
}

void RecordingShell::fail_clipboard(bool fail) {
    std::lock_guard lock(mutex_);
    fail_clipboard_ = fail;
}

// Both callbacks hold the same state pointer that wait() reads, so either may answer from another
// thread.
Responder RecordedReply::responder() {
    auto answer = [state = state_](bool resolved, std::string text) {
        {
            std::lock_guard lock(state->mutex);
            ++state->calls;
            // The first answer stays and later ones only raise the count: resolving with "1" and
            // then rejecting with "x" leaves resolved true, text "1" and calls 2. The 0 is a
            // placeholder that wait() fills in its copy.
            if (!state->answer) state->answer = Answer{resolved, std::move(text), 0};
        }
        state->changed.notify_all();
    };
    return Responder{[answer](std::string json) { answer(true, std::move(json)); },
                     [answer](std::string error) { answer(false, std::move(error)); }};
}

// Returns at once if an answer is already there, and no value on timeout. The count is taken at
// this moment, so a second answer that comes later is missing from it.
std::optional<RecordedReply::Answer> RecordedReply::wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_for(lock, timeout, [&] { return state_->answer.has_value(); })) return std::nullopt;
    Answer a = *state_->answer;
    a.calls = state_->calls;
    return a;
}

bool RecordedReply::answered() const {
    std::lock_guard lock(state_->mutex);
    return state_->answer.has_value();
}

VoidResult RecordingShell::emit(std::string_view event, std::string_view payload_json) {
    {
        std::lock_guard lock(mutex_);
        // A refused event is neither recorded nor signalled to waiters.
        if (fail_emits_) return Error{"emit refused"};
        emitted_.push_back({std::string(event), std::string(payload_json)});
    }
    // Signalled after the lock is released, so that a woken waiter can take the mutex straight
    // away.
    changed_.notify_all();
    return ok_result();
}

VoidResult RecordingShell::set_menu_item_text(const MenuItemHandle& item, const std::string& text) {
    {
        std::lock_guard lock(mutex_);
        menu_texts_.push_back({item.id, text});
    }
    changed_.notify_all();
    return ok_result();
}

std::vector<RecordingShell::Emitted> RecordingShell::emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
}

std::vector<RecordingShell::MenuText> RecordingShell::menu_texts() const {
    std::lock_guard lock(mutex_);
    return menu_texts_;
}

std::vector<std::string> RecordingShell::status_payloads() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : emitted_)
        if (e.event == "status") out.push_back(e.payload);
    return out;
}

std::size_t RecordingShell::count_of(std::string_view event) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& e : emitted_) n += e.event == event;
    return n;
}

// Forgets these six records only. Trays, hotkeys, exit and restart counts, the window lists and
// the failure settings stay, so a test can set up once and clear between steps.
void RecordingShell::clear() {
    std::lock_guard lock(mutex_);
    emitted_.clear();
    menu_texts_.clear();
    hidden_.clear();
    clipboard_.clear();
    window_ops_.clear();
    menu_checks_.clear();
}

// The test runs before the first sleep, so events emitted earlier count; call clear() first to
// wait for new ones. pred runs with mutex_ held and must not call this shell's methods; it should
// use the list it is given. Returns false if pred still fails at the timeout.
bool RecordingShell::wait_for(const std::function<bool(const std::vector<Emitted>&)>& pred,
                              std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(emitted_); });
}

void RecordingShell::fail_emits(bool fail) {
    std::lock_guard lock(mutex_);
    fail_emits_ = fail;
}

}  // namespace nalvo
