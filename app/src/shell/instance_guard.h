// The single-instance guard: GApplication uniqueness on the session bus, keyed
// by the application's identifier. The first copy of the program owns the name
// and keeps the registered application for its run; a later copy hands its
// arguments and working folder over to the running one and ends. Needs only
// GIO, so the program can check before it loads its window libraries.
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

// Main thread, before anything else. An error is why the guard could not be
// set up (no session bus, an identifier that is no application id).
Result<std::variant<InstanceGuard, HandedOver>> claim_single_instance(const std::string& identifier, int argc,
                                                                      char** argv);

}  // namespace nalvo::shell
