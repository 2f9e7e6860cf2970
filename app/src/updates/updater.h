// The updater: update checks against the vendor's endpoint, and the update
// thread that runs them. A check fetches the release manifest over HTTPS;
// when it offers a version higher than the running one, the package for this
// platform is downloaded into a file beside the program folder, its minisign
// signature is verified against the configured public key (nothing of it is
// unpacked before that), the package replaces the program folder once it has
// shown to be a working program of that version (updates/install.h) and the
// caller's restart is asked for. Every failure comes back as text; the update
// thread drops it, so no failure is ever shown. A build without an endpoint
// makes no checks at all.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "updates/download.h"
#include "updates/install.h"
#include "updates/manifest.h"
#include "updates/minisign.h"
#include "updates/version.h"

namespace nalvo::updates {

struct UpdaterSettings {
    std::string endpoint;         // the manifest's https URL; the same URL on every check; empty: no checks
    std::string pubkey;           // base64 of the two-line minisign public key file
    std::string running_version;  // the version this program is
    // How an installer would run on a system that has one ("passive": no
    // questions). The install here is always silent, whatever it holds.
    std::string install_mode = "passive";
    std::string program_folder;   // the folder to replace; see running_program_folder()
    std::string ca_file;          // when set, the only certificates trusted; else the system's
    std::chrono::seconds connect_timeout{30};
    std::chrono::seconds stall_timeout{60};
    std::chrono::seconds manifest_timeout{120};
    std::chrono::seconds package_timeout{3600};
    std::size_t max_manifest_bytes = 64 * 1024;
    std::size_t max_package_bytes = 256 * 1024 * 1024;
    InstallLimits install;
};

// The program's own settings: the vendor endpoint, the release key and the CA
// file (deployment settings, fixed when the program is built: a build for
// users gets the vendor's endpoint and key, a development or test build none;
// no CA file: the system's certificates), version 1.1.0 and the folder of the
// running executable, read from /proc/self/exe. Call it at start, on any thread, and
// keep the result: once an update has replaced the folder, /proc/self/exe
// names the removed old one. When the folder cannot be read it stays empty,
// and every check then fails.
UpdaterSettings default_updater_settings();

// A release that counts as an update.
struct Release {
    std::string version;
    std::string pub_date;
    std::string notes;
    std::string url;
    std::string signature;  // the signature file's text
};

// One updater made from settings: checks, downloads and installs. Any thread,
// one call at a time; it owns a copy of the settings.
class Updater {
public:
    // Fails when a setting is unusable: no https endpoint, a public key that
    // does not parse, a running version that does not parse, no program folder.
    static Result<Updater> create(const UpdaterSettings& settings);

    // Fetches the manifest. No value: no release newer than the running
    // version. A newer release without a package for this platform is an error.
    Result<std::optional<Release>> check() const;

    // Refuses an unwritable program folder, downloads the package into a file
    // without a name beside the program folder, verifies its signature, then
    // installs it as release.version. On failure the program folder is as it was.
    VoidResult download_and_install(const Release& release) const;

    const UpdaterSettings& settings() const { return settings_; }

private:
    Updater(UpdaterSettings settings, PublicKey key, Version running)
        : settings_(std::move(settings)), key_(key), running_(std::move(running)) {}
    FetchLimits limits(std::size_t max_bytes, std::chrono::seconds total) const;

    UpdaterSettings settings_;
    PublicKey key_;
    Version running_;
};

// One update check: create the updater, check, download and install when
// there is an update, then call restart. Runs on the calling thread (the
// update thread puts it on the worker pool); restart is called on that thread
// and must be safe there. The result is success (also when there is nothing
// to install) or the failure's text.
VoidResult check_and_install_update(const UpdaterSettings& settings, const std::function<void()>& restart);

struct UpdateIntervals {
    std::chrono::milliseconds first{std::chrono::seconds(60)};     // from the thread's start to the first check
    std::chrono::milliseconds between{std::chrono::hours(6)};      // from the end of one check to the next
};

// The update thread's loop: sleeps `first`, then forever runs check on the
// worker pool (platform::spawn_task), blocks until it has finished and sleeps
// `between`. Checks never overlap. Never returns; check must not throw.
[[noreturn]] void run_update_loop(UpdateIntervals intervals, const std::function<void()>& check);

// The update thread's body. It first removes what an install that was cut
// short left beside the program folder; then, when the settings have no
// endpoint, it returns: update checks are off. Else it runs run_update_loop
// with check_and_install_update on these settings, its results dropped, and
// never returns. A run that an update's restart started (take_update_restart_mark)
// waits `between` for its first check too, so that a release that is offered
// again is not fetched a minute after it was installed. Start it on a thread
// of its own (it is never joined); restart is called on a worker thread after
// an install, for example [app] { app.shell().request_restart(); }.
void update_thread_main(UpdaterSettings settings, UpdateIntervals intervals, bool started_by_update,
                        std::function<void()> restart);

}  // namespace nalvo::updates
