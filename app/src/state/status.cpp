#include "state/status.h"

#include "platform/texts.h"
#include "state/json_text.h"
#include "state/shared.h"
#include "text/unicode.h"

namespace nalvo {

namespace {

const char* json_bool(bool b) { return b ? "true" : "false"; }

}  // namespace

Result<std::string> status_to_json(const Status& s) {
    std::string out;
    // This is only a first reservation: blocked names and escapes may need more, and the string
    // then grows.
    out.reserve(160 + s.message.size() + s.hotkey_problem.size());
    out += "{\"started\":";
    out += json_bool(s.started);
    out += ",\"indexing\":";
    out += json_bool(s.indexing);
    out += ",\"first_indexing\":";
    out += json_bool(s.first_indexing);
    out += ",\"indexed_so_far\":";
    out += std::to_string(s.indexed_so_far);
    out += ",\"count\":";
    out += std::to_string(s.count);
    out += ",\"message\":";
    append_json_string(out, s.message);
    out += ",\"blocked\":[";
    for (std::size_t i = 0; i < s.blocked.size(); ++i) {
        if (i) out += ',';
        append_json_string(out, s.blocked[i]);
    }
    out += "],\"hotkey_problem\":";
    append_json_string(out, s.hotkey_problem);
    out += '}';
    return out;
}

Status clone_status(const Status& status) { return status; }

VoidResult emit_status_event(const AppHandle& app, Status status) {
    auto json = status_to_json(status);
    if (!json) return json.error();
    return app.emit("status", *json);
}

void publish_status(const AppHandle& app, const std::function<void(Status&)>& change) {
    Shared& shared = app.shared();
    Status copy;
    {
        auto status = shared.status.lock();
        change(*status);
        copy = clone_status(*status);
    }
    // The item is copied out and its text set with no lock held: the main
    // thread, which carries out the change, may itself be waiting for this lock.
    std::optional<MenuItemHandle> item;
    {
        auto locked = shared.status_item.lock();
        item = *locked;
    }
    if (item) (void)app.set_menu_item_text(*item, copy.message.empty() ? std::string(kStartingText) : copy.message);
    (void)emit_status_event(app, std::move(copy));
}


std::string live_updates_limited_text() {
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(platform::kUnwatchedRescanInterval).count();
    return "Live updates are limited: the system's limit on watched folders is reached, so some folders are "
           "checked every " +
           std::to_string(minutes) + " minutes";
}

std::string status_line(const Status& status, std::string text) {
    if (!status.live_updates_limited) return text;
    if (!text.empty()) text += " · ";
    return text + live_updates_limited_text();
}

void set_live_updates_limited(Status& status, bool limited) {
    std::string& m = status.message;
    if (status.live_updates_limited) {
        // The line without its note.
        const std::string note = live_updates_limited_text();
        if (m.size() >= note.size() && m.compare(m.size() - note.size(), note.size(), note) == 0) {
            m.resize(m.size() - note.size());
            if (m.size() >= 4 && m.compare(m.size() - 4, 4, " · ") == 0) m.resize(m.size() - 4);
        }
    }
    status.live_updates_limited = limited;
    m = status_line(status, std::move(m));
}

std::string format_thousands(std::uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever a multiple of three digits is left: 1234567 gets one at i = 1
        // (6 left) and i = 4 (3 left). The test i > 0 keeps 123456 from starting with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

void report_index_progress_at(ProgressThrottle& throttle, const AppHandle& app, std::uint64_t n,
                              std::chrono::steady_clock::time_point now) {
    const auto elapsed = now > throttle.last_report ? now - throttle.last_report
                                                    : std::chrono::steady_clock::duration::zero();
    if (elapsed <= kProgressInterval) return;
    throttle.last_report = now;
    publish_status(app, [n](Status& s) {
        s.indexed_so_far = n;
        s.message = status_line(s, "Indexing… " + format_thousands(n) + " items");
    });
}

void report_index_progress(ProgressThrottle& throttle, const AppHandle& app, std::uint64_t n) {
    report_index_progress_at(throttle, app, n, std::chrono::steady_clock::now());
}

}  // namespace nalvo
