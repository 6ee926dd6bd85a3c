#pragma once
// The owner's answers to an approval request on the desktop: approve (after the lock, the
// update hold, the phone, the site and the device-owner checks) and reject.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::approval_actions {

// Tools whose approval needs a fresh device-owner check while "sensitive_auth_enabled" asks
// for it; compared exactly.
inline constexpr std::array<std::string_view, 19> DEVICE_OWNER_TOOLS{
    "kestrum_intake_run", "kestrum_run_ticket", "kestrum_ship", "kestrum_done", "grant_folder_write_access",
    "google_ads_create_campaign", "google_ads_create_ad_group", "google_ads_create_responsive_search_ad",
    "google_ads_add_keywords", "google_ads_add_negative_keywords", "google_ads_pause_campaign", "submit_sitemap",
    "analytics_report", "analytics_properties", "search_console_performance", "search_console_sites", "list_sitemaps",
    "business_profile_locations", "tag_manager_containers",
};
bool is_device_owner_tool(std::string_view tool);

// A command-line engine's request to write in a folder: no tool of any server, so approving it
// releases it to the waiting turn, which grants the folder itself.
inline constexpr std::string_view FOLDER_WRITE_ACTION = "grant_folder_write_access";

// Null once approved (for an MCP tool: once its call ran, whatever its result), or the
// refusal text; the entry stays pending after the refusals before it is taken.
Result<void> approve(shell::App& app, const std::string& action_id, const std::optional<std::string>& auth_token);
// Declines a pending entry; fails with "Action not found or already processed", writing
// nothing, when the id was not pending.
Result<void> reject(shell::App& app, const std::string& action_id);

// Command bodies: `approve_action` {actionId, authToken?} and `reject_action` {actionId}.
Result<nlohmann::json> approve_action(shell::App& app, const shell::Args& args);
Result<nlohmann::json> reject_action(shell::App& app, const shell::Args& args);

}  // namespace qir::approval_actions
