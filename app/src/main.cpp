// Korvanti Nalvo's executable. It claims the single-instance guard first, with
// nothing but GIO loaded, so that a second launch hands over to the running
// copy and ends at once; the running copy then loads the program proper (the
// window shell, the page, the index: libnalvo-desktop.so beside this
// executable) and gives it the main thread. --version comes before all that:
// it checks this folder and prints the version, claiming no guard and starting
// nothing.
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "base/executable.h"
#include "base/page_memory.h"
#include "platform/texts.h"
#include "shell/app_config.h"
#include "shell/instance_guard.h"
#include "shell/version_flag.h"
#include "updates/program_files.h"

namespace {

int fail(const std::string& why) {
    std::fprintf(stderr, "%s failed to start: %s\n", nalvo::kProductName, why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // The executable's folder, or the working folder when /proc/self/exe cannot be read.
    const std::string folder = nalvo::executable_folder().value_or(".");
    if (nalvo::shell::asks_for_version(argc, argv)) return nalvo::shell::print_version(folder);
    // The page is drawn without the GPU (the view's hardware acceleration is
    // off), yet WebKit's DMA-BUF renderer would set up GL in this process all
    // the same, with the GL driver's threads (one per core for the software
    // one) and memory; its shared-memory path needs none. Set here, before any
    // thread exists, as WebKit reads it once; a value the user set stays.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    nalvo::limit_heaps();
    auto claimed = nalvo::shell::claim_single_instance(nalvo::shell::kAppIdentifier, argc, argv);
    if (!claimed) return fail(claimed.error().text);
    if (std::holds_alternative<nalvo::shell::HandedOver>(*claimed)) return 0;
    if (std::holds_alternative<nalvo::shell::AlreadyRunning>(*claimed)) {
        std::fprintf(stderr, "%s is already running\n", nalvo::kProductName);
        return 0;
    }
    const auto guard = std::get<nalvo::shell::InstanceGuard>(*claimed);

    const std::string module = folder + "/" + std::string(nalvo::updates::kProgramModule);
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return fail(dlerror());
    using Entry = int (*)(void* application, int argc, char** argv);
    auto entry = reinterpret_cast<Entry>(dlsym(handle, "nalvo_desktop_main"));
    if (!entry) return fail(module + " has no program in it");
    return entry(guard.application, argc, argv);
}
