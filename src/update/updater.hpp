#pragma once
// The application's own updater: fetches the release manifest from the update endpoint,
// offers a release only when the version comparator says it is newer, downloads the
// package and checks it against its minisign bundle signature, and installs it over the
// installed executable. The signed "qir_manifest" check sits on top of this (app_update).
#include "update/app_update.hpp"
#include "core/minisign.hpp"
#include "core/result.hpp"

#include <update_settings.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qir::updater {

// Settings of the build (see cmake/UpdateSettings.cmake). The endpoint may hold
// "{{target}}", "{{arch}}" and "{{current_version}}"; the key is base64 of a minisign
// public-key file and is the same key the signed manifest block is pinned to.
struct Settings {
    std::string endpoint{build_settings::UPDATE_ENDPOINT};
    std::string public_key{build_settings::UPDATE_PUBKEY};
};

// True when `offered` should be offered to a program running `running`.
using VersionComparator = std::function<bool(const app_update::Version& running, const app_update::Version& offered)>;

// The manifest's platform key for this program: "<os>-<arch>", e.g. "linux-x86_64".
std::string platform_key();

// base64 text of a minisign public-key file, decoded. Fails with what is wrong.
Result<minisign::PublicKey> decode_public_key(std::string_view base64_text);

class Updater {
public:
    // Fails when the endpoint or the public key is missing or malformed.
    static Result<Updater> build(const Settings& settings, app_update::Version running, VersionComparator newer);

    // Nothing when the endpoint offers no newer release.
    Result<std::optional<app_update::UpdateHandle>> check() const;

    // The package bytes, fetched anew and checked against the handle's bundle signature.
    Result<std::string> download(const app_update::UpdateHandle& update) const;

private:
    Updater(std::string endpoint, minisign::PublicKey key, app_update::Version running, VersionComparator newer)
        : m_endpoint(std::move(endpoint)), m_key(key), m_running(std::move(running)), m_newer(std::move(newer)) {}

    std::string m_endpoint;  // with its placeholders filled in
    minisign::PublicKey m_key;
    app_update::Version m_running;
    VersionComparator m_newer;
};

// Installs a downloaded package (on Linux, the new executable itself) over `target`: the
// bytes go to a temporary file beside it, synced and given the old file's permissions,
// which is then renamed over it, so the target is always either the old or the new
// program. Blocks; callers run it on a worker thread.
Result<void> install(std::string_view package, const std::filesystem::path& target);

// The installed executable the running process was started from.
Result<std::filesystem::path> installed_executable();

}  // namespace qir::updater
