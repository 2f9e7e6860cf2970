/*
 * Looks for a newer release, then downloads, verifies and installs its package.
 * update_thread_main() clears leftovers and enters run_update_loop(), which hands one check at a
 * time to the worker pool and waits for its end. A check builds a fresh Updater, whose create()
 * parses the key and the running version once; check() then yields a Release that
 * download_and_install() consumes. Failures travel back as Error values up to the loop, which goes
 * on to the next sleep.
 */
#include "updates/updater.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/texts.h"
#include "platform/worker_pool.h"
#include "state/version.h"

// Deployment settings, given by the build (see app/CMakeLists.txt).
#ifndef NALVO_UPDATE_ENDPOINT
#error "NALVO_UPDATE_ENDPOINT must be defined by the build"
#endif
#ifndef NALVO_UPDATE_PUBKEY
#error "NALVO_UPDATE_PUBKEY must be defined by the build"
#endif
#ifndef NALVO_UPDATE_CA_FILE
#define NALVO_UPDATE_CA_FILE ""
#endif

namespace nalvo::updates {

namespace {


// The release script writes "version:<version>" into the signed trusted
// comment; requiring it to be the manifest's version keeps a validly signed
// older package from being installed under a newer version's name.
bool trusted_comment_names(std::string_view comment, std::string_view version) {
    // Walks the blank-separated tokens. For "file:a version:1.2.0" the first token ends at 6, the
    // second starts at 7 and its text after the prefix is compared with version.
    std::size_t start = 0;
    while (start < comment.size()) {
        std::size_t end = comment.find_first_of(" \t", start);
        if (end == std::string_view::npos) end = comment.size();
        std::string_view token = comment.substr(start, end - start);
        // The first "version:" token decides; later ones are not read. substr(8) cannot throw
        // here, since a token that matched has at least eight characters.
        if (token.substr(0, 8) == "version:") return token.substr(8) == version;
        start = end + 1;
    }
    // A comment without such a token names no version, so the package is refused.
    return false;
}

}  // namespace

UpdaterSettings default_updater_settings() {
    UpdaterSettings s;
    s.endpoint = NALVO_UPDATE_ENDPOINT;
    s.pubkey = NALVO_UPDATE_PUBKEY;
    s.running_version = app_version();
    s.ca_file = NALVO_UPDATE_CA_FILE;
    if (Result<std::string> folder = running_program_folder()) s.program_folder = *folder;
    return s;
}

Result<Updater> Updater::create(const UpdaterSettings& settings) {
    if (!is_https_url(settings.endpoint)) return Error{"the update endpoint is not an https URL"};
    Result<PublicKey> key = parse_public_key_setting(settings.pubkey);
    if (!key) return Error{"the update public key is unusable: " + key.error().text};
    Result<Version> running = parse_version(settings.running_version);
    if (!running) return Error{"the running version is unusable: " + running.error().text};
    if (settings.program_folder.empty()) return Error{"the program folder is unknown"};
    return Updater(settings, *key, std::move(running.value()));
}

// Only the size cap and the total time differ between the two fetches: by default 64 KiB in 120 s
// for the manifest, 256 MiB in 3600 s for the package.
FetchLimits Updater::limits(std::size_t max_bytes, std::chrono::seconds total) const {
    FetchLimits l;
    l.max_bytes = max_bytes;
    l.connect_timeout = settings_.connect_timeout;
    l.stall_timeout = settings_.stall_timeout;
    l.total_timeout = total;
    l.ca_file = settings_.ca_file;
    l.user_agent = std::string(kProductName) + "/" + settings_.running_version;
    return l;
}

Result<std::optional<Release>> Updater::check() const {
    Result<std::string> body = fetch_https(settings_.endpoint, limits(settings_.max_manifest_bytes, settings_.manifest_timeout));
    if (!body) return Error{body.error().text};
    Result<ReleaseManifest> manifest = parse_manifest(*body);
    if (!manifest) return Error{manifest.error().text};
    // An equal version is no update: with 1.1.0 running, 1.1.0 and 1.1.0-beta end here, while
    // 1.1.1 and also 1.1.0+1 go on, because build metadata ranks above none.
    if (compare_versions(manifest->version, running_) <= 0) return std::optional<Release>{};

    // Looked up only after the version test, so an old release that lacks this platform is not an
    // error.
    auto package = manifest->platforms.find(std::string(this_platform()));
    if (package == manifest->platforms.end()) {
        return Error{"release " + manifest->version_text + " has no package for " + std::string(this_platform())};
    }
    Result<std::string> signature = decode_base64(package->second.signature);
    if (!signature) return Error{"release " + manifest->version_text + " has a signature that is not base64"};
    return std::optional<Release>(Release{manifest->version_text, manifest->pub_date, manifest->notes,
                                          package->second.url, std::move(signature.value())});
}

// The signature text and the folder are tested first, so that neither can fail after a long
// download.
VoidResult Updater::download_and_install(const Release& release) const {
    Result<Signature> sig = parse_signature_file(release.signature);
    if (!sig) return Error{sig.error().text};
    if (VoidResult w = check_folder_writable(settings_.program_folder); !w) return w;

    Result<PackageFile> file = PackageFile::create_beside(settings_.program_folder);
    if (!file) return Error{file.error().text};
    if (VoidResult got = fetch_https_to_file(release.url, limits(settings_.max_package_bytes, settings_.package_timeout),
                                             file->fd());
        !got) {
        return got;
    }
    // The package is a view, not a copy; file stays in scope until the install has returned.
    Result<std::string_view> package = file->map();
    if (!package) return Error{package.error().text};
    if (VoidResult v = verify_signature(key_, *sig, *package); !v) return v;
    // The comment is read for its version only once the signature has verified.
    if (!trusted_comment_names(sig->trusted_comment, release.version)) {
        return Error{"the package's signature is not for version " + release.version};
    }
    return install_package(*package, settings_.program_folder, release.version, settings_.install);
}

VoidResult check_and_install_update(const UpdaterSettings& settings, const std::function<void()>& restart) {
    Result<Updater> updater = Updater::create(settings);
    if (!updater) return Error{updater.error().text};
    Result<std::optional<Release>> release = updater->check();
    if (!release) return Error{release.error().text};
    // Nothing newer counts as success, and restart is not called.
    if (!release->has_value()) return ok_result();
    if (VoidResult installed = updater->download_and_install(**release); !installed) return installed;
    if (restart) restart();
    return ok_result();
}

void run_update_loop(UpdateIntervals intervals, const std::function<void()>& check) {
    std::this_thread::sleep_for(intervals.first);
    for (;;) {
        // The check runs on the worker pool; this thread waits for its end,
        // so the next sleep starts only then and checks never overlap.
        std::mutex m;
        // These locals are captured by reference; they stay valid because the iteration cannot end
        // before the task has set done.
        std::condition_variable cv;
        bool done = false;
        platform::spawn_task([&] {
            check();
            // Notifying under the lock keeps cv alive: the waiter cannot see done and leave the
            // iteration until the lock is released.
            std::lock_guard lock(m);
            done = true;
            cv.notify_one();
        });
        {
            std::unique_lock lock(m);
            // The predicate covers a check that finishes before this wait begins.
            cv.wait(lock, [&] { return done; });
        }
        std::this_thread::sleep_for(intervals.between);
    }
}

void update_thread_main(UpdaterSettings settings, UpdateIntervals intervals, bool started_by_update,
                        std::function<void()> restart) {
    // Runs before the endpoint test, so a build without checks cleans up too, and before the loop,
    // so it cannot touch an install this thread begins.
    if (!settings.program_folder.empty()) remove_install_leftovers(settings.program_folder);
    if (settings.endpoint.empty()) return;
    if (started_by_update) intervals.first = intervals.between;
    run_update_loop(intervals, [&] {
        // Success or failure alike, the result is dropped: nothing is shown,
        // and the next attempt is the next regular check.
        (void)check_and_install_update(settings, restart);
    });
}

}  // namespace nalvo::updates
