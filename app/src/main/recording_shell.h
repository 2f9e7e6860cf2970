// An in-memory window shell: it keeps a Shared of its own and records every
// event emitted and every menu text set, in order. Used by tests and by
// programs that run the service without a window.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "main/app_handle.h"
#include "main/shared.h"

namespace nalvo {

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

    std::vector<Emitted> emitted() const;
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
    bool fail_emits_ = false;
};

// A handle over a new RecordingShell, and the shell itself.
inline std::pair<AppHandle, std::shared_ptr<RecordingShell>> make_recording_app() {
    auto shell = std::make_shared<RecordingShell>();
    return {AppHandle(shell), shell};
}

}  // namespace nalvo
