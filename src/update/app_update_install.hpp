#pragma once
// The signed self-update: the updater's manifest is trusted only together with its
// "qir_manifest" block, signed with the pinned release key, whose payload must name the
// same release, download address and bundle signature the updater is about to use. A
// verified release raises the anti-rollback mark and possibly the required minimum of the
// update policy; then the package is downloaded and installed.
#include "update/app_update.hpp"
#include "core/result.hpp"
#include "update/updater.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

namespace qir::app_update {

// The maker's release-signing public key (base64 of a minisign public-key file): the
// build's updater key, so the manifest block and the package are checked against one key.
inline constexpr std::string_view PINNED_UPDATER_KEY = build_settings::UPDATE_PUBKEY;

struct VerifiedManifest {
    Version version;
    std::optional<Version> min_version;  // a security release without one requires itself
    bool security = false;
};

// Checks the manifest's signed block against `pinned_key` and against what the updater
// reports (its version text, download URL and bundle signature). Fails with the refusal.
Result<VerifiedManifest> verify_signed_manifest(const nlohmann::json& manifest, std::string_view version, std::string_view download_url,
                                                std::string_view bundle_signature, std::string_view pinned_key = PINNED_UPDATER_KEY);

// Refuses a release older than the highest one ever verified; otherwise raises the
// policy's `highest_seen` and `min_version` (never lowers either).
Result<void> apply_anti_rollback(PolicyState& state, const VerifiedManifest& manifest);

// The updater's comparator: only a strictly greater release is offered.
bool version_is_newer(const Version& running, const Version& offered);

// The flows behind the commands, with the updater's settings given: the commands pass
// the build's own, tests a loopback endpoint and a throwaway key.
Result<nlohmann::ordered_json> check_for_update(shell::App& app, const updater::Settings& settings);
Result<std::string> download_update(shell::App& app, const updater::Settings& settings);
// `target` is the program file to replace; the command passes the running executable.
Result<void> install_update(shell::App& app, const std::filesystem::path& target);

// Command `app_update_check` (task): {"available", "current_version", "version", "notes",
// "security", "min_version", "security_required"}.
Result<nlohmann::ordered_json> app_update_check(shell::App& app, const shell::Args& args);
// Command `app_update_download` (task): the pending release's version text.
Result<nlohmann::json> app_update_download(shell::App& app, const shell::Args& args);
// Command `app_update_install` (task): null once installed; the new version runs from the next launch.
Result<nlohmann::json> app_update_install(shell::App& app, const shell::Args& args);
// Command `app_bundle_quarantined` (inline): whether the system marked the installed
// program as downloaded from the internet.
Result<nlohmann::json> app_bundle_quarantined(shell::App& app, const shell::Args& args);

}  // namespace qir::app_update
