#pragma once
// The dashboard's direct call of one MCP server's tool, outside any chat. It passes the checks
// a model's call passes (the WordPress site rule, the input schema, the tool policy, the
// folder scope of path arguments), asks the owner when the call may change something, checks
// again that the server is the one that was checked, and calls it holding only that server's
// own lock: a slow server holds up calls to itself, nothing else.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell
namespace qir::mcp {
struct McpToolResult;
}

namespace qir::mcp_dashboard {

inline constexpr std::string_view DASHBOARD_ORIGIN = "dashboard-action";

// {"content": [{"type", "text"}], "is_error"}.
nlohmann::ordered_json serialize_tool_result(const mcp::McpToolResult& result);
// The tool result, or the refusal or failure text.
Result<nlohmann::ordered_json> call_tool(shell::App& app, const std::string& server_id, const std::string& tool,
                                         const std::string& arguments_json);

// Command body: `mcp_call_tool` {serverId, toolName, argumentsJson}.
Result<nlohmann::ordered_json> mcp_call_tool(shell::App& app, const shell::Args& args);

}  // namespace qir::mcp_dashboard
