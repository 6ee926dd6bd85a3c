#include "tools/mcp_audit.hpp"

#include "storage/audit.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qir::mcp_audit {
namespace {

constexpr std::string_view ACTION = "mcp_tool";

}  // namespace

Result<mcp::McpToolResult> call_mcp_tool_audited(shell::App& app, mcp::LiveMcpServer& server, const std::string& server_id,
                                                 const std::string& tool, const nlohmann::json& arguments, std::string_view origin,
                                                 bool recorded) {
    std::string detail = fmt::format("server: {}; origin: {}", server_id, origin);
    // Deferred records never wait for the database while the caller holds the server lock.
    if (recorded) audit::record_deferred(app, ACTION, tool, detail, "invoked");
    Result<mcp::McpToolResult> result = mcp::call_tool(server, tool, arguments);
    if (recorded) audit::record_deferred(app, ACTION, tool, detail, result && !result->is_error ? "success" : "error");
    return result;
}

}  // namespace qir::mcp_audit
