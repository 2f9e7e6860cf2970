#include "testing/recording_shell.h"

namespace nalvo {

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

void RecordingLauncher::fail(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
}

void RecordingShell::hide_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    hidden_.emplace_back(label);
}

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

Responder RecordedReply::responder() {
    auto answer = [state = state_](bool resolved, std::string text) {
        {
            std::lock_guard lock(state->mutex);
            ++state->calls;
            if (!state->answer) state->answer = Answer{resolved, std::move(text), 0};
        }
        state->changed.notify_all();
    };
    return Responder{[answer](std::string json) { answer(true, std::move(json)); },
                     [answer](std::string error) { answer(false, std::move(error)); }};
}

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
        if (fail_emits_) return Error{"emit refused"};
        emitted_.push_back({std::string(event), std::string(payload_json)});
    }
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
    for (const auto& e : emitted_) n += e.event == event;
    return n;
}

void RecordingShell::clear() {
    std::lock_guard lock(mutex_);
    emitted_.clear();
    menu_texts_.clear();
    hidden_.clear();
    clipboard_.clear();
}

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
