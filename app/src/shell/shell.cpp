/*
 * Builds the GTK and WebKit application and runs it on the GLib main loop. ShellBuilder::build
 * copies the handlers into one shared Impl, adopts the guard's GApplication and prepares GTK, the
 * icons, the hot keys and the web context; Application::run then enters the loop, whose first work
 * is to create the windows and call setup. From then on the program acts through Impl's AppShell
 * methods, which carry their work to the main thread or assert that they are on it. Page commands
 * and window events come back through its WindowOwner methods. Each exit, a restart included,
 * passes through exit_requested, which the program may refuse.
 */
#include "shell/shell.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>

#include "platform/gui/glib_owned.h"
#include "platform/gui/hotkey_service.h"
#include "platform/gui/tray_icon.h"
#include "platform/launcher.h"
#include "platform/worker_pool.h"
#include "shell/asset_scheme.h"
#include "shell/command_bridge.h"
#include "shell/focus_tracking.h"
#include "shell/main_thread.h"
#include "shell/window.h"
#include "state/shared.h"

namespace nalvo::shell {

namespace {

// The page's languages (and with them its number forms) are the user's, from
// the locale settings; the C locale, which names no language, reads as
// American English, as it does for programs that show English text.
void set_page_languages(WebKitWebContext* context) {
    std::vector<std::string> tags;
    for (const gchar* const* name = g_get_language_names(); name && *name; ++name) {
        std::string n = *name;
        // GLib lists each locale in several forms. For de_AT.UTF-8 the names are de_AT.UTF-8,
        // de_AT, de.UTF-8, de and C; dropping those with a codeset or modifier and the C locale
        // leaves de-AT and de, in the user's order of preference.
        if (n == "C" || n == "POSIX" || n.find('.') != std::string::npos || n.find('@') != std::string::npos) continue;
        std::replace(n.begin(), n.end(), '_', '-');
        if (std::find(tags.begin(), tags.end(), n) == tags.end()) tags.push_back(n);
    }
    if (tags.empty()) tags.push_back("en-US");
    std::vector<const gchar*> list;
    // The list borrows the strings of tags, so tags must not change until the call below is done.
    // WebKit finds the end by the null pointer.
    for (const auto& t : tags) list.push_back(t.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context, list.data());
}

// A launcher whose reveal does not hold the caller: the file manager's answer
// is waited for on a worker thread.
class ShellLauncher : public platform::Launcher {
public:
    VoidResult open(const std::string& path) override { return inner_.open(path); }
    VoidResult reveal(const std::string& path) override {
        // The path is copied into the task, but the launcher is used through this and has to
        // outlive it. The result returned below says only that the task was handed over; how the
        // reveal went is not reported.
        platform::spawn_task([this, path] { (void)inner_.reveal(path); });
        return ok_result();
    }

private:
    platform::DesktopLauncher inner_;
};

}  // namespace

// The state of one application, owned through shared_ptr: handle and the posted closures call
// shared_from_this, so an Impl must be made with make_shared, as build does. GLib callbacks get it
// as a raw pointer instead. Windows, tray and hot keys belong to the main thread.
struct Application::Impl : AppShell, WindowOwner, std::enable_shared_from_this<Impl> {
    AppConfig config;
    std::vector<std::string> args;
    SecondInstanceHandler second_instance;
    HotkeyHandler hotkey;
    CommandHandler command;
    SetupHandler setup;
    WindowEventHandler window_event;
    RunEventHandler run_event;

    WebKitWebContext* web_context = nullptr;
    std::vector<std::unique_ptr<Window>> windows;  // main thread only
    Shared shared_state;
    ShellLauncher launcher_;
    std::unique_ptr<platform::TrayIcon> tray;
    std::unique_ptr<platform::HotkeyService> hotkeys;
    int exit_code = 0;
    // Set once an exit was accepted, so that windows destroyed during the teardown do not ask for
    // another exit.
    bool quitting = false;
    // Declared last, so that they go first: the icons, the application's
    // handlers of this object, then the application (adopted from the guard).
    platform::GOwned<GApplication> gapp;
    std::vector<platform::Subscription> gapp_handlers;
    std::vector<platform::GOwned<GdkPixbuf>> icons;  // the application's icons, smallest first

    AppHandle handle() { return AppHandle(shared_from_this()); }

    // The pointer is good only until window_destroyed erases that window, so callers look the
    // label up anew each time and do not keep the result.
    Window* find(std::string_view label) {
        for (auto& w : windows)
            if (w->config.label == label) return w.get();
        return nullptr;
    }

    // --- AppShell ---
    Shared& shared() override { return shared_state; }

    VoidResult emit(std::string_view event, std::string_view payload_json) override {
        // The script is built on the calling thread, so the two views need not outlive the call.
        std::string script = event_script(event, payload_json);
        auto self = shared_from_this();
        // Posted even from the main thread, so events reach the pages in the order they were
        // emitted and never in the middle of the caller's work. The closure holds the Impl alive
        // until it has run. The ok result means queued, not received.
        post_to_main([self, script = std::move(script)] {
            for (auto& w : self->windows)
                webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                                    nullptr, nullptr, nullptr, nullptr, nullptr);
        });
        return ok_result();
    }

    VoidResult set_menu_item_text(const MenuItemHandle& item, const std::string& text) override {
        // The caller waits for the result, so the closure may capture its arguments by reference;
        // the other run_on_main calls here rely on the same. There is no tray before build_tray
        // has succeeded, nor after run has returned.
        return run_on_main([&]() -> VoidResult {
            if (!tray) return Error{"there is no tray menu"};
            return tray->set_item_text(item.id, text);
        });
    }

    VoidResult set_menu_item_checked(const MenuItemHandle& item, bool checked) override {
        return run_on_main([&]() -> VoidResult {
            if (!tray) return Error{"there is no tray menu"};
            return tray->set_item_checked(item.id, checked);
        });
    }

    VoidResult build_tray(TrayIconConfig tray_config) override {
        assert_main_thread("AppShell::build_tray");
        if (icons.empty()) return Error{"the application has no icon"};
        platform::TrayIconImages images;
        // The images hold plain pointers; the references stay with icons.
        for (const auto& icon : icons) images.pixbufs.push_back(icon.get());
        images.icon_name = config.icon_name;
        auto made = platform::TrayIcon::create(std::move(tray_config), images);
        if (!made) return made.error();
        // The member is replaced only once the new icon exists, so a failed create leaves an
        // earlier tray as it was.
        tray = std::move(*made);
        return ok_result();
    }

    void register_hotkey(const Hotkey& key, std::function<void(VoidResult)> done) override {
        assert_main_thread("AppShell::register_hotkey");
        // Here done is called before this method returns, so a caller must be ready for its answer
        // at once.
        if (!hotkeys) return done(Error{"there is no hot-key service"});
        hotkeys->register_hotkey(key, std::move(done));
    }

    bool has_window(std::string_view label) override {
        return run_on_main([&] { return find(label) != nullptr; });
    }

    Result<bool> window_visible(std::string_view label) override {
        return run_on_main([&]() -> Result<bool> {
            Window* w = find(label);
            if (!w) return Error{"no window \"" + std::string(label) + "\""};
            return static_cast<bool>(gtk_widget_get_visible(w->window));
        });
    }

    VoidResult centre_window(std::string_view label) override {
        return run_on_main([&]() -> VoidResult {
            Window* w = find(label);
            if (!w) return Error{"no window"};
            GdkDisplay* display = gtk_widget_get_display(w->window);
            GdkWindow* gdk_window = gtk_widget_get_window(w->window);
            // The monitor the window is on comes first, then the primary one, then the first in
            // the list. A window that is not realized has no GDK window and starts at the second
            // choice.
            GdkMonitor* monitor = gdk_window ? gdk_display_get_monitor_at_window(display, gdk_window) : nullptr;
            if (!monitor) monitor = gdk_display_get_primary_monitor(display);
            if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
            if (!monitor) return Error{"no monitor"};
            GdkRectangle area;
            gdk_monitor_get_workarea(monitor, &area);
            int width = w->config.width, height = w->config.height;
            gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
            // Centres in the work area, which leaves out panels and need not start at 0,0. With an
            // area of 1920x1053 at 0,27 and a window of 760x540, x is 0 + 1160 / 2 = 580 and y is
            // 27 + 513 / 2 = 283, the half pixel being cut off.
            gtk_window_move(GTK_WINDOW(w->window), area.x + (area.width - width) / 2,
                            area.y + (area.height - height) / 2);
            return ok_result();
        });
    }

    VoidResult show_window(std::string_view label) override {
        return run_on_main([&]() -> VoidResult {
            Window* w = find(label);
            if (!w) return Error{"no window"};
            // Must come before the show: it records the serial of the next X request, and a
            // FocusOut with a lower serial is then known to belong to an earlier showing. Noted
            // afterwards, the serial would be too high and a real loss of focus could be ignored.
            note_window_shown(w);
            gtk_widget_show(w->window);
            return ok_result();
        });
    }

    VoidResult focus_window(std::string_view label) override {
        return run_on_main([&]() -> VoidResult {
            Window* w = find(label);
            if (!w) return Error{"no window"};
            GtkWindow* window = GTK_WINDOW(w->window);
            // Focusing neither shows nor restores a window: a hidden or minimized one is an error,
            // so show_window has to come first.
            if (!gtk_widget_get_visible(w->window)) return Error{"the window is hidden"};
            GdkWindow* gdk_window = gtk_widget_get_window(w->window);
            if (gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED))
                return Error{"the window is minimized"};
            if (gtk_window_is_active(window)) return ok_result();
            // A fresh server time stamp makes the window manager take this as
            // the user's latest action, so the window comes to the front with
            // the focus even when the request came from the background (a hot
            // key, a tray click, a second launch).
            gtk_window_present_with_time(window, server_time(gdk_window));
            // Within the window the web view takes the focus, so that keys go to the page.
            gtk_widget_grab_focus(GTK_WIDGET(w->view));
            return ok_result();
        });
    }

    void hide_window(std::string_view label) override {
        auto self = shared_from_this();
        // Does not wait, so the label is copied: the caller's view may be gone when the closure
        // runs. An unknown label is ignored.
        post_or_run_on_main([self, label = std::string(label)] {
            if (Window* w = self->find(label)) gtk_widget_hide(w->window);
        });
    }

    VoidResult set_clipboard_text(const std::string& text) override {
        return run_on_main([&]() -> VoidResult {
            GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
            if (!clipboard) return Error{"no clipboard"};
            // GTK copies the text, so the caller's string is free again once this returns.
            gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
            return ok_result();
        });
    }

    platform::Launcher& launcher() override { return launcher_; }

    VoidResult request_exit(int code) override {
        auto self = shared_from_this();
        // On the main thread the exit is decided before this returns, elsewhere later. The ok
        // result does not say whether the program's handler refused.
        post_or_run_on_main([self, code] { self->exit_requested(code); });
        return ok_result();
    }

    // A restart is an exit with a reserved code: on_shutdown gives up the bus name when it sees
    // the code, and run returns it to its caller.
    void request_restart() override { (void)request_exit(kRestartExitCode); }

    // --- the run loop ---
    void exit_requested(std::optional<int> code) {
        RunEvent event;
        event.kind = RunEvent::Kind::exit_requested;
        event.code = code;
        // The handler gets the event by reference and may set refused; the exit code and the
        // quitting flag are then left untouched and the loop goes on. Without a handler each
        // request is accepted.
        if (run_event) run_event(handle(), event);
        if (event.refused) return;
        exit_code = code.value_or(0);
        // Set before the quit, so that a window that goes away from here on finds it in
        // window_destroyed.
        quitting = true;
        g_application_quit(gapp.get());
    }

    // --- WindowOwner ---
    void window_event_of(Window* w, WindowEvent& event) override {
        if (window_event) window_event(handle(), w->config.label, event);
    }

    bool run_command(std::string_view name, std::string_view args_json, Responder responder) override {
        // False means that nobody took the command, either because there is no handler or because
        // the handler does not know the name. The bridge then rejects the page's invoke as an
        // unknown command.
        return command && command(handle(), name, args_json, std::move(responder));
    }

    void window_destroyed(Window* w) override {
        // Erasing the owner frees the Window, so w must not be used after this line.
        std::erase_if(windows, [&](const auto& owned) { return owned.get() == w; });
        // The last window went away: the shell asks to exit on its own, without a code.
        if (windows.empty() && !quitting) exit_requested(std::nullopt);
    }

    void create_windows() {
        for (const auto& wc : config.windows) windows.push_back(create_window(*this, web_context, wc));
    }
};

namespace {

using Impl = Application::Impl;

}  // namespace

// --- ShellBuilder ---

ShellBuilder& ShellBuilder::single_instance(SecondInstanceHandler handler) {
    // Like the setters below, this only stores the handler, and a second call replaces the first.
    // build copies what is set at that moment, so a later change does not reach an application
    // already built.
    second_instance_ = std::move(handler);
    return *this;
}
ShellBuilder& ShellBuilder::hotkey_handler(HotkeyHandler handler) {
    hotkey_ = std::move(handler);
    return *this;
}
ShellBuilder& ShellBuilder::command_handler(CommandHandler handler) {
    command_ = std::move(handler);
    return *this;
}
ShellBuilder& ShellBuilder::setup(SetupHandler handler) {
    setup_ = std::move(handler);
    return *this;
}
ShellBuilder& ShellBuilder::window_event_handler(WindowEventHandler handler) {
    window_event_ = std::move(handler);
    return *this;
}

namespace {

// The running instance hears of a second launch here, with its arguments.
int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // The application handles command lines, so this process's own launch arrives here as well.
    // Only a launch from another process is passed on.
    if (!g_application_command_line_get_is_remote(command_line)) return 0;  // this process's own start
    int argc = 0;
    g_auto(GStrv) argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    const gchar* cwd = g_application_command_line_get_cwd(command_line);
    if (impl->second_instance) impl->second_instance(impl->handle(), args, cwd ? cwd : "");
    // This status goes back to the second launch, whose g_application_run is waiting for it in
    // claim_single_instance.
    g_application_command_line_set_exit_status(command_line, 0);
    return 0;
}

// Gives up the single-instance name when the run ends for a restart, so that
// the program started in this process's place finds no running copy.
// GApplication lets the name go by itself as g_application_run ends; asking
// here, in "shutdown" (the application is still registered and has its bus
// connection), and waiting for the bus's answer makes sure that the bus has
// done it before the exec.
void on_shutdown(GApplication* gapp, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->exit_code != kRestartExitCode) return;
    GDBusConnection* bus = g_application_get_dbus_connection(gapp);
    // Without a bus there is no name to release. The guard is then the lock file, whose descriptor
    // is closed on exec.
    if (!bus) return;
    // The wait is limited to 2000 ms and errors are not asked for, so a bus that does not answer
    // delays the restart but does not prevent it.
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "ReleaseName", g_variant_new("(s)", impl->config.identifier.c_str()),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    (void)reply;  // only waited for
}

}  // namespace

Result<std::unique_ptr<Application>> ShellBuilder::build(AppConfig config, InstanceGuard guard, int argc,
                                                         char** argv) {
    auto impl = std::make_shared<Application::Impl>();
    impl->config = std::move(config);
    for (int i = 0; i < argc; ++i) impl->args.emplace_back(argv[i]);
    impl->second_instance = second_instance_;
    impl->hotkey = hotkey_;
    impl->command = command_;
    impl->setup = setup_;
    impl->window_event = window_event_;
    // Comes before anything that asks which thread is the main one: run_on_main,
    // post_or_run_on_main and the assertions depend on it. build must therefore be called on the
    // thread that will call run.
    mark_main_thread();
    register_assets();

    impl->gapp.reset(G_APPLICATION(guard.application));  // adopted: released with the shell
    GApplication* gapp = impl->gapp.get();
    // The handlers get a raw pointer to impl. Their subscriptions are kept in impl itself and go
    // before the application does, so no signal arrives for an object that is gone.
    impl->gapp_handlers.push_back(platform::signal_handler(
        gapp, g_signal_connect(gapp, "command-line", G_CALLBACK(on_command_line), impl.get())));
    impl->gapp_handlers.push_back(
        platform::signal_handler(gapp, g_signal_connect(gapp, "shutdown", G_CALLBACK(on_shutdown), impl.get())));

    // Has to precede gtk_init_check, which opens the display and so settles the backend. The focus
    // tracking and the server time stamps work fully only on X11.
    gdk_set_allowed_backends("x11");
    // The check variant reports a missing display instead of ending the process, so the caller
    // gets an error it can show.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        return Error{std::string("cannot open display") + (display && *display ? std::string(" ") + display : "")};
    }
    if (!assets_present()) return Error{"the page assets are missing from the program"};

    for (GdkPixbuf* p : load_app_icons()) impl->icons.emplace_back(p);
    // Freeing this list frees its nodes only; the pixbufs stay owned by icons. The default icons
    // are set before any window is created, as the windows are made only once the loop runs.
    g_autoptr(GList) list = nullptr;
    for (const auto& p : impl->icons) list = g_list_append(list, p.get());
    gtk_window_set_default_icon_list(list);

    // Hot-key events reach the program's handler on the main thread.
    Impl* raw = impl.get();
    // Captures a raw pointer because impl owns the service: a shared_ptr here would form a cycle
    // and neither would ever be freed.
    impl->hotkeys = std::make_unique<platform::HotkeyService>([raw](const Hotkey& key, HotkeyState state) {
        if (raw->hotkey) raw->hotkey(raw->handle(), key, state);
    });

    // An ephemeral context keeps the pages' website data in memory and writes none to disk.
    impl->web_context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(impl->web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    set_page_languages(impl->web_context);
    // The scheme keeps the address of this string. It stays valid when impl is moved below, since
    // that moves the pointer and not the object, but the policy must not go before the context
    // does.
    register_asset_scheme(impl->web_context, &impl->config.content_security_policy);
    return std::unique_ptr<Application>(new Application(std::move(impl)));
}

// --- Application ---

Application::Application(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Application::~Application() = default;

AppHandle Application::handle() const { return impl_->handle(); }

namespace {

gboolean start_loop(gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // The windows exist before ready is told and before setup runs, so both can already find them
    // by label.
    impl->create_windows();
    RunEvent ready;
    ready.kind = RunEvent::Kind::ready;
    if (impl->run_event) impl->run_event(impl->handle(), ready);
    if (impl->setup) {
        auto result = impl->setup(impl->handle());
        if (!result) {
            std::fprintf(stderr, "%s: setup failed: %s\n", impl->config.product_name.c_str(),
                         result.error().text.c_str());
            std::fflush(stderr);
            // Ends the process at once, with no destructors or exit handlers. Because _exit
            // flushes no stdio buffers, the message is flushed by hand first.
            _exit(1);
        }
    }
    return G_SOURCE_REMOVE;
}

}  // namespace

int Application::run(RunEventHandler on_run_event) {
    assert_main_thread("Application::run");
    impl_->run_event = std::move(on_run_event);
    // GApplication leaves its loop when nothing holds it. This hold keeps it running with all
    // windows hidden, or with none left after a refused exit; g_application_quit ends the loop in
    // spite of it.
    g_application_hold(impl_->gapp.get());
    // Runs as soon as the loop turns, ahead of sources with a lower priority, so the windows are
    // made inside g_application_run and not before it.
    g_idle_add_full(G_PRIORITY_HIGH, start_loop, impl_.get(), nullptr);
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which stay in place while the loop runs. The
    // closing null is not counted in the argument count passed below.
    for (auto& a : impl_->args) argv.push_back(a.data());
    argv.push_back(nullptr);
    (void)g_application_run(impl_->gapp.get(), static_cast<int>(impl_->args.size()), argv.data());
    // Told after the loop has ended, so the handler can no longer refuse, and work it posts to the
    // main loop is not run by this call. The tray and the hot keys still exist at this point.
    RunEvent exit_event;
    exit_event.kind = RunEvent::Kind::exit;
    exit_event.code = impl_->exit_code;
    if (impl_->run_event) impl_->run_event(impl_->handle(), exit_event);
    // The tray icon leaves the panel and the hot key is let go before the
    // process ends or starts again.
    impl_->tray.reset();
    impl_->hotkeys.reset();
    return impl_->exit_code;
}

}  // namespace nalvo::shell
