/*
 * Registers a GApplication under the identifier and sorts the launch by the result: the first copy
 * gets the application to keep, a later one forwards its command line and learns that it was
 * handed over.
 */
#include "shell/instance_guard.h"

#include <gio/gio.h>

namespace nalvo::shell {

Result<std::variant<InstanceGuard, HandedOver>> claim_single_instance(const std::string& identifier, int argc,
                                                                      char** argv) {
    if (!g_application_id_is_valid(identifier.c_str()))
        return Error{"the identifier \"" + identifier + "\" is not a valid application id"};
    // With this flag a later launch reaches the running copy as a command-line signal that carries
    // its arguments.
    GApplication* app = g_application_new(identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    GError* error = nullptr;
    if (!g_application_register(app, nullptr, &error)) {
        std::string text = error ? error->message : "cannot register on the session bus";
        g_clear_error(&error);
        g_object_unref(app);
        return Error{std::move(text)};
    }
    if (g_application_get_is_remote(app)) {
        // Sends the arguments and the working folder to the running copy and
        // waits for its answer.
        (void)g_application_run(app, argc, argv);
        g_object_unref(app);
        return std::variant<InstanceGuard, HandedOver>(HandedOver{});
    }
    // The reference from g_application_new moves into the guard; the other paths drop it.
    return std::variant<InstanceGuard, HandedOver>(InstanceGuard{app});
}

}  // namespace nalvo::shell
