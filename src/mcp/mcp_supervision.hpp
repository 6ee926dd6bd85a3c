#pragma once
// Keeping the live MCP servers in line with the configured ones: the reconcile after a change
// of the settings or the site, the periodic health pass that restarts servers whose process
// died, the start, stop, status and runtime-health answers of the interface, and the record of
// start failures with their classified codes. What happens to a server is told to the
// interface with "mcp-server-status".
#include "core/locked.hpp"
#include "core/result.hpp"
#include "mcp/mcp.hpp"

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::mcp {

inline constexpr const char* SERVER_STATUS_EVENT = "mcp-server-status";
// The public package registries whose not-found answers mean a package that does not exist.
inline constexpr std::string_view NPM_REGISTRY_HOST = "registry.npmjs.org";
inline constexpr std::string_view YARN_REGISTRY_HOST = "registry.yarnpkg.com";

// One server that could not be started (or restarted) by a reconcile.
struct ServerFailure {
    std::string server_id;
    std::string name;
    std::string code;
    std::string detail;
    bool operator==(const ServerFailure&) const = default;
};

// One server as the status list and the health pass report it.
struct ServerStatus {
    std::string server_id;
    std::string name;
    std::string status;  // "running", "error", "stopped" or "connected"
    std::size_t tool_count = 0;
    std::optional<std::string> error;
    std::optional<std::string> code;
    bool operator==(const ServerStatus&) const = default;
};

// One settings entry as `mcp_runtime_health` judges it, without starting anything.
struct RuntimeHealth {
    std::string id;
    bool user_enabled = false;
    std::string runtime_status;  // "unavailable" (not in this build), "disabled_by_user", "missing_api_key", "missing_dependency", "healthy"
    std::string detail;
    bool operator==(const RuntimeHealth&) const = default;
};

// ---- start failures ----

struct StartFailure {
    std::string code;
    std::string detail;
};
// Server id -> the last failure of a fresh start; process-wide, created empty on first use.
// Held for one map operation at a time, inside a holder of the supervision lock when both are.
Locked<std::map<std::string, StartFailure>>::Guard lock_server_failures();
void record_server_failure(const std::string& server_id, const std::string& error);
void clear_server_failure(const std::string& server_id);

// The failure code of a start's error text: the first of thirteen rules that matches.
std::string classify_start_error(std::string_view error);

// ---- supervision ----

// Stops what is no longer configured, restarts what changed, starts what is new (the Murmex
// server only on first use), in the configurations' order; the failures in the order met.
std::vector<ServerFailure> reconcile_servers(shell::App& app);
// Restarts every stdio server whose process ended; then every live server, "connected".
std::vector<ServerStatus> health_check(shell::App& app);
// One status per effective configuration: running, error (with the recorded failure) or stopped.
std::vector<ServerStatus> server_statuses(shell::App& app);
// Starts one configured server outside the reconcile: its tool list, or the failure text.
Result<std::vector<ToolDefinition>> start_server(shell::App& app, const std::string& server_id);
// Stops one server; the configuration stays, so the next reconcile starts it again. A stop
// that fails is the failure, and no "stopped" is sent.
Result<void> stop_server(shell::App& app, const std::string& server_id);
// One entry per element of the settings' "mcpServers", in order.
std::vector<RuntimeHealth> runtime_health(shell::App& app);

// The WordPress connection check, then the phone-job rule: none when the server may be used now.
std::optional<std::string> check_site_server_use(std::string_view server_id);

// ---- the replies ----

nlohmann::ordered_json serialize_server_failures(const std::vector<ServerFailure>& failures);
nlohmann::ordered_json serialize_server_statuses(const std::vector<ServerStatus>& statuses);
nlohmann::ordered_json serialize_runtime_health(const std::vector<RuntimeHealth>& entries);
// [{name, description, input_schema}] in the given order.
nlohmann::ordered_json serialize_tool_list(const std::vector<ToolDefinition>& tools);
// The live server's tools, or "MCP server '{}' is not running".
Result<std::vector<ToolDefinition>> live_tool_list(shell::App& app, const std::string& server_id);

}  // namespace qir::mcp
