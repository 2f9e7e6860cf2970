#include "shell/version_flag.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "platform/texts.h"
#include "state/version.h"
#include "updates/program_files.h"

namespace nalvo::shell {

bool asks_for_version(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--version") == 0) return true;
    return false;
}

int print_version(const std::string& folder) {
    auto fail = [](const std::string& why) {
        std::fprintf(stderr, "%s cannot run: %s\n", kProductName, why.c_str());
        return 1;
    };
    if (VoidResult files = updates::check_program_files(folder); !files) return fail(files.error().text);
    // Loading the module resolves everything it links against, so a library
    // that this system lacks shows here and not at the next start. Its static
    // constructors run; nothing of it is called but the version.
    const std::string module = folder + "/" + std::string(updates::kProgramModule);
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return fail(dlerror());
    using VersionFn = const char* (*)();
    auto module_version = reinterpret_cast<VersionFn>(dlsym(handle, updates::kModuleVersionSymbol));
    if (!module_version) return fail(module + " does not name its version");
    const char* version = app_version();
    if (std::strcmp(module_version(), version) != 0) {
        return fail(module + " is version " + module_version() + ", the executable " + version);
    }
    std::printf("%s\n", version);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace nalvo::shell
