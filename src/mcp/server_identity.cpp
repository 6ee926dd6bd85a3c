#include "mcp/server_identity.hpp"

#include "mcp/mcp.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace qir::mcp {

std::optional<std::string> recheck_server_identity(const std::string& server_id, const LiveMcpServer& live,
                                                   const std::optional<approval_gate::ServerIdentity>& identity,
                                                   const std::string& tool) {
    bool offered = std::any_of(live.tools.begin(), live.tools.end(), [&](const ToolDefinition& t) { return t.name == tool; });
    if (!offered) return fmt::format("'{}' is no longer offered by the MCP server {}.", tool, server_id);
    if (identity && (identity->server_id != live.id || identity->fingerprint != live.fingerprint ||
                     identity->argv != live.argv || identity->env_names != live.env_names))
        return fmt::format("`{}` was not run: the MCP server {} changed after it was checked.", tool, server_id);
    return std::nullopt;
}

}  // namespace qir::mcp
