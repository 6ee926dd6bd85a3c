#include "mcp/server_identity.hpp"

#include "mcp/mcp.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace qir::mcp {
namespace {

constexpr const char* NO_LONGER_OFFERED = "'{}' is no longer offered by the MCP server {}.";
constexpr const char* CHANGED_AFTER_CHECK = "`{}` was not run: the MCP server {} changed after it was checked.";

}  // namespace

std::optional<std::string> recheck_server_identity(const std::string& server_id, const McpServerInfo& live,
                                                   const std::optional<ServerIdentity>& identity, const std::string& tool) {
    bool offered = std::any_of(live.tools.begin(), live.tools.end(), [&](const ToolDefinition& def) { return def.name == tool; });
    if (!offered) return fmt::format(NO_LONGER_OFFERED, tool, server_id);
    if (identity && (identity->server_id != server_id || identity->fingerprint != live.fingerprint || identity->argv != live.argv ||
                     identity->env_names != live.env_names))
        return fmt::format(CHANGED_AFTER_CHECK, tool, server_id);
    return std::nullopt;
}

}  // namespace qir::mcp
