// Korvanti Nalvo: the program's entry. It reads the background flag, builds
// the window shell's application (single-instance guard first, then the hot-key
// handler, the command dispatcher, the setup step and the window-event
// handler) and gives the main thread to the shell's run loop.
#include <cstdio>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "desktop/program.h"
#include "desktop/search_window.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
    using namespace nalvo;
    const std::vector<std::string> args(argv, argv + argc);
    const bool background = background_flag(args);
    const Hotkey hotkey{};

    shell::ShellBuilder builder;
    builder.single_instance(on_second_instance)
        .command_handler(dispatch_ui_command)
        .setup([hotkey, background](const AppHandle& app) { return setup_app(app, hotkey, background); })
        .window_event_handler(on_window_event);

    auto built = builder.build(shell::default_app_config(), argc, argv);
    if (!built) {
        std::fprintf(stderr, "Korvanti Nalvo failed to start: %s\n", built.error().text.c_str());
        return 1;
    }
    if (std::holds_alternative<shell::ShellBuilder::HandedOver>(*built)) return 0;
    auto& application = std::get<std::unique_ptr<shell::Application>>(*built);
    return application->run(on_run_event);
}
