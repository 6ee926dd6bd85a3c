#include "tools/mcp_audit.hpp"

#include "storage/audit.hpp"
#include "tools/tool_policy.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace qir::mcp_audit {
namespace {

constexpr std::string_view ACTION = "mcp_tool";

}  // namespace

bool mcp_call_is_audited(std::string_view tool) {
    const auto& openers = tool_policy::OPENER_TOOLS;
    return tool_policy::builtin_may_change(tool) || std::find(openers.begin(), openers.end(), tool) != openers.end() ||
           tool_policy::private_read_kind(tool).has_value();
}

Result<mcp::McpToolResult> call_mcp_tool_audited(shell::App& app, mcp::LiveMcpServer& server, const std::string& server_id,
                                                 const std::string& tool, const nlohmann::json& arguments, std::string_view origin) {
    bool audited = mcp_call_is_audited(tool);
    std::string detail = fmt::format("server: {}; origin: {}", server_id, origin);
    // Deferred records never wait for the database while the caller holds the server lock.
    if (audited) audit::record_deferred(app, ACTION, tool, detail, "invoked");
    Result<mcp::McpToolResult> result = mcp::call_tool(server, tool, arguments);
    if (audited) audit::record_deferred(app, ACTION, tool, detail, result && !result->is_error ? "success" : "error");
    return result;
}

}  // namespace qir::mcp_audit
