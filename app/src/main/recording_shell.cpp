/*
 * Keeps emitted events and menu texts in two vectors under one mutex. Each append wakes the
 * threads blocked in wait_for, and readers get copies, so a result stays unchanged while other
 * threads go on emitting.
 */
#include "main/recording_shell.h"

namespace nalvo {

VoidResult RecordingShell::emit(std::string_view event, std::string_view payload_json) {
    {
        std::lock_guard lock(mutex_);
        // A refused emit records nothing and wakes no waiter.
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
    // This wakes wait_for as well, but its predicate is given only the emitted events.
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

// Leaves fail_emits_ as it is: a shell set to refuse goes on refusing.
void RecordingShell::clear() {
    std::lock_guard lock(mutex_);
    emitted_.clear();
    menu_texts_.clear();
}

bool RecordingShell::wait_for(const std::function<bool(const std::vector<Emitted>&)>& pred,
                              std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // pred runs with mutex_ held, so it must look only at the vector it is given: calling
    // emitted() or count_of() there would lock mutex_ twice.
    return changed_.wait_for(lock, timeout, [&] { return pred(emitted_); });
}

void RecordingShell::fail_emits(bool fail) {
    std::lock_guard lock(mutex_);
    fail_emits_ = fail;
}

}  // namespace nalvo
