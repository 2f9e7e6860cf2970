// The program proper, loaded by the executable once it holds the
// single-instance guard: it reads the background flag, builds the window
// shell's application (the hot-key handler, the managed state, the command
// dispatcher, the setup step and the window-event handler) and runs its loop.
#include <cstdio>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "desktop/program.h"
#include "desktop/search_window.h"
#include "desktop/tray_menu.h"
#include "shell/shell.h"

extern "C" __attribute__((visibility("default"))) int nalvo_desktop_main(void* application, int argc,
                                                                         char** argv) {
    using namespace nalvo;
    const std::vector<std::string> args(argv, argv + argc);
    const bool background = background_flag(args);
    const Hotkey hotkey = alt_space_hotkey();

    shell::ShellBuilder builder;
    builder.single_instance(on_second_instance)
        .hotkey_handler([hotkey](const AppHandle& app, const Hotkey& key, HotkeyState state) {
            on_hotkey_event(hotkey, app, key, state);
        })
        .command_handler(dispatch_ui_command)
        .setup([hotkey, background](const AppHandle& app) { return setup_app(app, hotkey, background); })
        .window_event_handler(on_window_event);

    auto built = builder.build(shell::default_app_config(), shell::InstanceGuard{application}, argc, argv);
    if (!built) {
        std::fprintf(stderr, "Korvanti Nalvo failed to start: %s\n", built.error().text.c_str());
        return 1;
    }
    return (*built)->run(on_run_event);
}
