// The updater's readers of network text: the first byte picks the reader,
// the rest is its input. A version that parses must compare equal to itself
// and the order must be antisymmetric against the running version.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updates/manifest.h"
#include "updates/minisign.h"
#include "updates/version.h"

using namespace nalvo::updates;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0: {
            nalvo::Result<Version> v = parse_version(text);
            if (v) {
                Version running = parse_version("1.1.0").value();
                if (compare_versions(*v, *v) != 0) __builtin_trap();
                if ((compare_versions(*v, running) > 0) != (compare_versions(running, *v) < 0)) __builtin_trap();
            }
            break;
        }
        case 1:
            (void)parse_manifest(text);
            break;
        case 2:
            (void)parse_public_key_setting(text);
            (void)parse_public_key_file(text);
            break;
        case 3: {
            nalvo::Result<Signature> sig = parse_signature_file(text);
            if (sig) (void)verify_signature(PublicKey{}, *sig, text);
            break;
        }
    }
    return 0;
}
