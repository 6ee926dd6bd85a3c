#pragma once
// The effective MCP server list: the application's own server programs, the user's stored
// servers (with their secrets from the vault, the per-site WordPress rules and the filesystem
// server's folders) and the pipeline server of the active workspace, each with the fingerprint
// of what it is launched with. Computed afresh on every call. Also the start of one server on
// demand (`ensure_server_running`).
#include "core/result.hpp"
#include "mcp/mcp.hpp"
#include "mcp/mcp_launch.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::mcp {


std::vector<McpServerConfig> effective_server_configs(shell::App& app);
// The stored entries of one "qir_settings" document, as effective_server_configs reads them
// (without the bundled and pipeline entries), for the given active site and bundled ids.
std::vector<McpServerConfig> stored_server_configs(shell::App& app, const nlohmann::json& document, const std::optional<std::string>& site,
                                                   const std::vector<std::string>& bundled_ids, const PinLookup& pins);
// The running remote job's site, else the site chosen in the application.
std::optional<std::string> active_site_domain();

// ---- packaged connector scripts ----

// A stored argument as the server is started with it: "__CUSTOM__" becomes the custom
// automations folder, "__BUNDLED__" a verified app-data copy of the packaged script; none for
// a value that is not a string.
std::optional<std::string> resolve_server_arg(shell::App& app, const nlohmann::json& arg);
std::optional<std::string> resolve_server_arg(shell::App& app, const nlohmann::json& arg, const PinLookup& pins,
                                              const std::vector<std::filesystem::path>& locations_root);
std::filesystem::path sibling_path(const std::filesystem::path& path, const std::string& file_name);

// ---- the pipeline server ----

// The pipeline's own server ("torvan-kestrum"), added to the effective list when no stored
// server has that id: the pipeline bridge installs its source at start-up (none: no server).
using PipelineServerSource = std::optional<McpServerConfig> (*)(shell::App& app);
void set_pipeline_server_source(PipelineServerSource source);

// ---- starting one server ----

// None for a server that is no WordPress-site server, or one of the active site; else the
// refusal: the unassigned connection, an id whose site is not canonical, another site's.
std::optional<std::string> check_wordpress_connection(std::string_view server_id);
// Makes the server live: nothing when it is already; otherwise connects it (a bundled server
// first, then a user server), records its tools in the catalogue and registers it.
Result<void> ensure_server_running(shell::App& app, const std::string& server_id);
// "system-automation" then "web-search"; failures are logged, never returned.
void ensure_core_cli_integrations(shell::App& app);

}  // namespace qir::mcp
