#pragma once
// The audited path of an MCP tool call made for an engine: the call itself, with audit
// records for calls that may change something, open things or read private data.
#include "core/result.hpp"
#include "mcp/mcp.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace qir::shell {
class App;
}

namespace qir::mcp_audit {

// Calls the tool on the live server (which the caller holds: mcp::with_live_server) and
// answers its result or failure unchanged. A `recorded` call (tool_policy::mcp_call_is_audited
// says which) records "mcp_tool" with the
// outcome "invoked" before the call and "success" or "error" after it; the records name the
// tool, the server and the run origin, never the arguments (they may hold the user's data).
Result<mcp::McpToolResult> call_mcp_tool_audited(shell::App& app, mcp::LiveMcpServer& server, const std::string& server_id,
                                                 const std::string& tool, const nlohmann::json& arguments, std::string_view origin,
                                                 bool recorded);

}  // namespace qir::mcp_audit
