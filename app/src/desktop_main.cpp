// The program proper, loaded by the executable once it holds the
// single-instance guard: it reads the background flag, builds the window
// shell's application (the hot-key handler, the managed state, the command
// dispatcher, the setup step and the window-event handler), runs its loop, and
// after an update's restart request starts the program again.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_start.h"
#include "commands/commands.h"
#include "desktop/program.h"
#include "desktop/search_window.h"
#include "desktop/tray_menu.h"
#include "platform/texts.h"
#include "shell/shell.h"
#include "state/version.h"
#include "updates/restart.h"
#include "updates/updater.h"

// The module's version, which the executable's --version compares with its own.
extern "C" __attribute__((visibility("default"))) const char* nalvo_desktop_version() {
    return nalvo::app_version();
}

extern "C" __attribute__((visibility("default"))) int nalvo_desktop_main(void* application, int argc,
                                                                         char** argv) {
    using namespace nalvo;
    const bool started_by_update = updates::take_update_restart_mark();
    const std::vector<std::string> args(argv, argv + argc);
    const bool background = background_flag(args);
    const Hotkey hotkey = alt_space_hotkey();
    // Read now: once an update has replaced the program folder, the running
    // executable's path names the old one.
    const updates::UpdaterSettings update_settings = updates::default_updater_settings();

    auto start_update_thread = [update_settings, started_by_update](const AppHandle& app) -> VoidResult {
        return start_detached(
            [update_settings, started_by_update, app] {
                updates::update_thread_main(update_settings, updates::UpdateIntervals{}, started_by_update,
                                            [app] { app.shell().request_restart(); });
            },
            "the update thread");
    };

    shell::ShellBuilder builder;
    builder.single_instance(on_second_instance)
        .hotkey_handler([hotkey](const AppHandle& app, const Hotkey& key, HotkeyState state) {
            on_hotkey_event(hotkey, app, key, state);
        })
        .command_handler(dispatch_ui_command)
        .setup([hotkey, background, start_update_thread](const AppHandle& app) {
            return setup_app(app, hotkey, background, start_update_thread);
        })
        .window_event_handler(on_window_event);

    auto built = builder.build(shell::default_app_config(), shell::InstanceGuard{application}, argc, argv);
    if (!built) {
        std::fprintf(stderr, "%s failed to start: %s\n", kProductName, built.error().text.c_str());
        return 1;
    }
    const int code = (*built)->run(on_run_event);
    if (code == kRestartExitCode) {
        // Returns only when the new executable could not be started.
        auto restarted = updates::restart_program(update_settings.program_folder, args);
        std::fprintf(stderr, "%s could not start again: %s\n", kProductName,
                     restarted ? "no program to start" : restarted.error().text.c_str());
        return 1;
    }
    return code;
}
