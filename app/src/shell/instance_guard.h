// The single-instance guard: GApplication uniqueness on the session bus, keyed
// by the application's identifier. The first copy of the program owns the name
// and keeps the registered application for its run; a later copy hands its
// arguments and working folder over to the running one and ends. Without a
// session bus a lock file keyed by the identifier keeps the guard single.
// Needs only GIO, so the program can check before it loads its window
// libraries.
#pragma once

#include <string>
#include <variant>

#include "base/result.h"

namespace nalvo::shell {

// The registered application of the running copy (a GApplication*, owned by
// whoever holds this; the window shell adopts it).
struct InstanceGuard {
    void* application = nullptr;
};

// Another copy runs and has this launch's arguments now.
struct HandedOver {};

// Another copy runs, and this launch cannot reach it: there is no session
// bus, and the guard is the lock file of the running copy (see
// claim_single_instance).
struct AlreadyRunning {};

// Main thread, before anything else. Without a session bus the guard is a
// lock on the file <identifier>.lock in the user's runtime folder
// ($XDG_RUNTIME_DIR, else the user's cache folder), held for the rest of the
// process. An error is why the guard could not be set up (registering
// failed, the lock file cannot be had, an identifier that is no application
// id).
Result<std::variant<InstanceGuard, HandedOver, AlreadyRunning>> claim_single_instance(const std::string& identifier,
                                                                                      int argc, char** argv);

}  // namespace nalvo::shell
