#pragma once
// The team registry of signed skill packs on the platform: listing, pulling one pack,
// keeping the local store in line with it (on demand and in the background) and publishing a
// local pack signed with the device key. Every request goes through the platform's
// authenticated calls; every pulled pack through the pack installer, which refuses a signed
// archive whose signature fails.
#include "core/result.hpp"
#include "shell/app_loop.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qir::team_registry {

inline constexpr std::chrono::seconds SYNC_FIRST_DELAY{90};
inline constexpr std::chrono::seconds SYNC_PERIOD{1800};
inline constexpr std::string_view REGISTRY_PATH = "api/team/qirpacks/";

// The platform's authenticated calls, which live above this module; the start-up installs
// them (the account's api_get, api_post, path_segment and the stored "auth_user").
struct PlatformCalls {
    Result<nlohmann::json> (*get)(shell::App& app, std::string_view path) = nullptr;
    Result<nlohmann::json> (*post)(shell::App& app, std::string_view path, const nlohmann::json& body) = nullptr;
    std::optional<std::string> (*path_segment)(std::string_view value) = nullptr;
    std::optional<nlohmann::json> (*auth_user)(shell::App& app) = nullptr;
};
void set_platform_calls(PlatformCalls calls);

// One registry entry; absent optional members are empty texts.
struct TeamPackMeta {
    std::string id;
    std::string name;
    std::string signer;
    std::string signed_at;
    std::string required_role;
};

// The entries in the registry's order; entries that cannot be read are left out.
Result<std::vector<TeamPackMeta>> list_registry(shell::App& app);
// Pulls and installs one entry's pack; the installed pack's id. The archive passes through a
// private temporary file that is removed whatever happens. An installed pack whose content
// differs from the pulled one is first kept as its next version, so a local edit can be
// rolled back to.
Result<std::string> download_team_pack(shell::App& app, std::string_view registry_id);
// The signed-in user's roles from "auth_user": the texts of "roles" when it is an array, else
// "role" when it is text.
std::vector<std::string> user_roles(shell::App& app);
// Whether an entry requiring `required_role` reaches a user with `roles`.
bool role_passes(std::string_view required_role, const std::vector<std::string>& roles);
// Installs the registry's packs meant for the signed-in user; the installed pack ids.
Result<std::vector<std::string>> sync_team_packs(shell::App& app);
// Signs the pack with the device key and publishes it; the new entry's id (empty when the
// reply names none).
Result<std::string> publish_qirpack_to_team(shell::App& app, std::string_view pack_id, std::optional<std::string> required_role);

// The team-pack sync loop: a first pass after 90 s, then 1800 s after each pass.
rt::Timer spawn_sync_loop(shell::App& app);
rt::Timer spawn_sync_loop(shell::App& app, shell::Pass<> pass);
// One pass of the loop with its log lines.
void sync_pass(shell::App& app);

}  // namespace qir::team_registry
