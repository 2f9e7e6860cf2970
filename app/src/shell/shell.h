// The window shell on GTK 3 and WebKitGTK: the application's windows from its
// build-time configuration, each a web view of the page assets embedded in the
// program (served from the nalvo:// scheme under the content-security policy),
// the command bridge (the page's invoke reaches the command handler on the main
// thread and its answer goes back to the page from any thread), the event
// bridge (emit reaches every page's listen), the drag region of a frameless
// window, the managed Shared, the single-instance guard (GApplication
// uniqueness on the session bus, keyed by the identifier), the clipboard, the
// run loop with its exit and restart requests, and the marshalling of calls
// from other threads to the main thread.
//
// Use: claim the single-instance guard (instance_guard.h; a second launch hands
// its arguments over to the running copy there), fill a ShellBuilder with the
// handlers, build() it with the guard, then run() the application on the main
// thread. Every handler runs on the main
// thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/app_config.h"
#include "shell/instance_guard.h"
#include "state/app_handle.h"

namespace nalvo::shell {

using SecondInstanceHandler =
    std::function<void(const AppHandle&, const std::vector<std::string>& args, const std::string& cwd)>;
using HotkeyHandler = std::function<void(const AppHandle&, const Hotkey&, HotkeyState)>;
using CommandHandler =
    std::function<bool(const AppHandle&, std::string_view name, std::string_view args_json, Responder)>;
using SetupHandler = std::function<VoidResult(const AppHandle&)>;
using WindowEventHandler = std::function<void(const AppHandle&, std::string_view label, WindowEvent&)>;
using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;

class Application;

class ShellBuilder {
public:
    // Called when a second copy of the program starts, with its arguments and
    // working folder.
    ShellBuilder& single_instance(SecondInstanceHandler handler);
    // Called for every press and release of a registered hot key.
    ShellBuilder& hotkey_handler(HotkeyHandler handler);
    // Called for every invoke of a page; returns false for a name it does not
    // handle, which rejects the call.
    ShellBuilder& command_handler(CommandHandler handler);
    // Runs once when the run loop starts, after the windows were created; an
    // error stops the program.
    ShellBuilder& setup(SetupHandler handler);
    ShellBuilder& window_event_handler(WindowEventHandler handler);

    // Builds the application from config on the main thread, with the
    // single-instance guard that this process holds (its application is adopted)
    // and the process's arguments (argv[0] first; kept for a restart). An error
    // is the reason the program cannot start (no display, missing assets).
    Result<std::unique_ptr<Application>> build(AppConfig config, InstanceGuard guard, int argc, char** argv);

private:
    friend class Application;
    SecondInstanceHandler second_instance_;
    HotkeyHandler hotkey_;
    CommandHandler command_;
    SetupHandler setup_;
    WindowEventHandler window_event_;
};

class Application {
public:
    ~Application();
    // The handle that reaches this application from any thread.
    AppHandle handle() const;
    // Runs the event loop on the main thread until an exit request with a code
    // goes through; creates the configured windows (hidden) and runs the setup
    // handler when it starts. Returns the exit code, after the tray icon and
    // the hot key are gone. After a restart request it is kRestartExitCode and
    // the single-instance name is given up already: the caller starts the
    // program's executable again with the arguments of this run.
    int run(RunEventHandler on_run_event);

    struct Impl;

private:
    friend class ShellBuilder;
    explicit Application(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace nalvo::shell
