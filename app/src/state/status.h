// The status record, which tells the tray menu's status line and the search
// page what the index is doing, its JSON form, and the one way it is changed
// and made known: publish_status. Also the throttled progress report of a
// running full scan and the digit grouping of status texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "state/app_handle.h"

namespace nalvo {

struct Status {
    bool started = false;            // index start succeeded; never reset
    bool indexing = false;           // a full scan runs
    bool first_indexing = false;     // that scan began on an empty index and is no retry
    std::uint64_t indexed_so_far = 0;  // entries walked by the running full scan
    std::uint64_t count = 0;         // entries of the name index
    std::string message;             // the status line
    std::vector<std::string> blocked;  // folder names of roots that failed to open in the last full scan
    std::string hotkey_problem;      // shown when registering the hot key failed
    // Some folder has no watch for want of watches (the watcher says so): every
    // status line then ends with a note that says so. Not part of the JSON.
    bool live_updates_limited = false;

    bool operator==(const Status&) const = default;
};

// The note that ends every status line while live updates are limited.
std::string live_updates_limited_text();

// The status line text as it is shown with status: followed by " · " and
// live_updates_limited_text() while live updates are limited.
std::string status_line(const Status& status, std::string text);

// Sets live_updates_limited and adds the note to the current message, or
// takes it away.
void set_live_updates_limited(Status& status, bool limited);

// The compact JSON object with the keys started, indexing, first_indexing,
// indexed_so_far, count, message, blocked, hotkey_problem in this order.
// Strings escape '"' and '\' with '\', control characters as \b \t \n \f \r or
// \u00xx (lower-case hex), and keep every other character as UTF-8 (ill-formed
// bytes become U+FFFD, so the text is always valid JSON).
Result<std::string> status_to_json(const Status& status);

// A deep copy, taken while the status lock is held.
Status clone_status(const Status& status);

// Emits "status" with the JSON form of status to every page.
VoidResult emit_status_event(const AppHandle& app, Status status);

// Applies change to the locked status, copies it and releases the lock, sets
// the tray status line to the copy's message ("Starting…" while it is empty)
// and emits "status" with the copy. Failures of the last two are dropped.
void publish_status(const AppHandle& app, const std::function<void(Status&)>& change);

// n in decimal with a comma between groups of three digits: 1234567 -> "1,234,567".
std::string format_thousands(std::uint64_t n);

// When the last progress report of one full scan was made.
struct ProgressThrottle {
    std::chrono::steady_clock::time_point last_report{};
};

inline constexpr std::chrono::milliseconds kProgressInterval{250};

// Publishes indexed_so_far = n and "Indexing… <n> items" when more than 250 ms
// have passed since the throttle's last report; otherwise changes nothing.
void report_index_progress(ProgressThrottle& throttle, const AppHandle& app, std::uint64_t n);
// The same with the current instant given (for tests of the interval).
void report_index_progress_at(ProgressThrottle& throttle, const AppHandle& app, std::uint64_t n,
                              std::chrono::steady_clock::time_point now);

}  // namespace nalvo
