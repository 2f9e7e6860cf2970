/*
 * Turns a command name and its JSON argument text into a call of the matching operation and one
 * answer through the responder. Control enters at dispatch_ui_command, which either finishes the
 * command on the calling thread or hands a task to the worker pool. Both routes read arguments
 * through the same helpers, whose errors become the text of the rejection. The name index and the
 * status record are shared state, and each is reached here only under its own lock.
 */
#include "commands/commands.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "indexing/index_channel.h"
#include "commands/search_command.h"
#include "state/shared.h"
#include "state/status.h"
#include "state/unix_time.h"
#include "platform/worker_pool.h"
#include "search/record_open.h"

namespace nalvo {

namespace {

using Json = nlohmann::json;

// The call's arguments; anything but a JSON object holds no keys.
Json parse_args(std::string_view text) {
    try {
        // With exceptions turned off, malformed text yields a discarded value, which is no object.
        // So broken JSON and a valid "[1]" both end as {}, and the caller then reports its first
        // required key as missing.
        Json args = Json::parse(text, nullptr, false);
        if (args.is_object()) return args;
    } catch (...) {
    }
    return Json::object();
}

// For example, search without q gives: command "search": argument "q" is missing.
std::string argument_error(std::string_view command, std::string_view key, std::string_view what) {
    std::string text = "command \"";
    text += command;
    text += "\": argument \"";
    text += key;
    text += "\" ";
    text += what;
    return text;
}

Result<std::string> string_arg(const Json& args, std::string_view command, const char* key) {
    const auto it = args.find(key);
    if (it == args.end()) return Error{argument_error(command, key, "is missing")};
    // A key present with the value null lands here, not in the missing case.
    if (!it->is_string()) return Error{argument_error(command, key, "must be a string")};
    return it->get<std::string>();
}

// A JSON integer that fits a signed 64-bit number; a number with a fraction or
// an exponent, a string or an integer beyond that range is refused.
Result<std::int64_t> id_arg(const Json& args, std::string_view command, const char* key) {
    const auto it = args.find(key);
    if (it == args.end()) return Error{argument_error(command, key, "is missing")};
    // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
    // too, so this test must come first. Otherwise 9223372036854775808, one above the signed
    // maximum, would be converted to a negative id instead of refused.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return Error{argument_error(command, key, "must be an integer in the signed 64-bit range")};
        return static_cast<std::int64_t>(v);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    // 1.0 and 1e3 end here, as does an integer too large for 64 bits, because the parser stores
    // all of them as floating point.
    return Error{argument_error(command, key, "must be an integer")};
}

constexpr const char* kNull = "null";

void run_search_task(const AppHandle& app, const std::string& args_json, std::uint64_t call,
                     const Responder& responder) {
    const Json args = parse_args(args_json);
    auto q = string_arg(args, "search", "q");
    if (!q) return responder.reject(q.error().text);
    responder.resolve(search_command(app, *q, call));
}

// Both arguments are checked before anything is opened, so a bad path leaves the open uncounted.
// When both are wrong, the text names id.
void run_open_result_task(const AppHandle& app, const std::string& args_json, const Responder& responder) {
    const Json args = parse_args(args_json);
    auto id = id_arg(args, "open_result", "id");
    if (!id) return responder.reject(id.error().text);
    auto path = string_arg(args, "open_result", "path");
    if (!path) return responder.reject(path.error().text);
    open_result_command(app, *id, *path);
    responder.resolve(kNull);
}

}  // namespace

void open_result_command(const AppHandle& app, std::int64_t id, const std::string& path) {
    (void)app.launcher().open(path);  // a failure to start is dropped; the open still counts
    {
        // Taken only after the launch, so that a slow start of the other program does not keep
        // searches waiting for the index. The scope frees it before the window is hidden.
        auto index = app.shared().name_index.lock();
        if (*index) record_open(**index, id, unix_now());
    }
    app.hide_search_window();
}

Result<std::string> status_command(const AppHandle& app) {
    Status copy;
    {
        // The lock covers only the copy; the JSON is built after its release, so threads that
        // update the status do not wait for that.
        auto status = app.shared().status.lock();
        copy = clone_status(*status);
    }
    return status_to_json(copy);
}

bool dispatch_ui_command(const AppHandle& app, std::string_view name, std::string_view args_json,
                         Responder responder) {
    if (name == "search" || name == "open_result") {
        // The 0 given to open_result is a filler that its task never reads. A search gets its
        // number before its arguments are parsed, so even one rejected for a missing q overtakes
        // earlier searches.
        const bool search = name == "search";
        // A search is numbered as it arrives, so that it overtakes the ones
        // before it at once, even while it still waits for a worker or the lock.
        const std::uint64_t call = search ? next_search_call(app) : 0;
        if (search) platform::task_pool().set_idle_task([app] { release_search_memory(app); }, kSearchMemoryKept);
        // The task may outlive this call, so it owns its data: args_json is only a view and is
        // copied into a string, and the responder is moved in and must not be used here
        // afterwards.
        platform::spawn_task([app, search, call, args = std::string(args_json), responder = std::move(responder)] {
            if (search)
                run_search_task(app, args, call, responder);
            else
                run_open_result_task(app, args, responder);
        });
        return true;
    }
    if (name == "reveal") {
        auto path = string_arg(parse_args(args_json), name, "path");
        if (!path) {
            responder.reject(path.error().text);
            return true;
        }
        (void)app.launcher().reveal(*path);  // dropped: the window hides all the same
        app.hide_search_window();
        responder.resolve(kNull);
        return true;
    }
    if (name == "copy_path") {
        auto path = string_arg(parse_args(args_json), name, "path");
        if (!path) {
            responder.reject(path.error().text);
            return true;
        }
        (void)app.set_clipboard_text(*path);  // dropped; the window stays as it is
        responder.resolve(kNull);
        return true;
    }
    if (name == "close_search") {
        app.hide_search_window();
        responder.resolve(kNull);
        return true;
    }
    if (name == "status") {
        auto json = status_command(app);
        if (json)
            responder.resolve(std::move(*json));
        else
            responder.reject(json.error().text);
        return true;
    }
    if (name == "rebuild") {
        request_rebuild(app);
        responder.resolve(kNull);
        return true;
    }
    return false;
}

}  // namespace nalvo
