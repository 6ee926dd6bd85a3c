#include "engines/tool_calls/mcp_dashboard.hpp"

#include "core/json_depth.hpp"
#include "engines/tool_calls/cloud_llm_approval.hpp"
#include "engines/tool_calls/cloud_llm_privacy.hpp"
#include "mcp/mcp.hpp"
#include "mcp/mcp_supervision.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "tools/schema_lookup.hpp"
#include "tools/tool_policy.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace qir::mcp_dashboard {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* NOT_JSON = "The arguments for {} are not valid JSON: {}";
constexpr const char* DASHBOARD_NOTE = " Requested from QIR's dashboard: {} on the {} integration";
constexpr const char* NOT_RUN = "{} was not run: {}.";

bool is_live(shell::App& app, const std::string& server_id) {
    auto state = mcp::mcp_state(app);
    return state && mcp::with_servers(*state, [&](const mcp::LiveServers& servers) { return servers.contains(server_id); });
}

Result<json> parse_arguments(const std::string& tool, const std::string& text) {
    auto value = json_depth::parse_checked(text);
    if (!value) return fail(fmt::format(NOT_JSON, tool, value.error()));
    return value;
}

}  // namespace

ordered_json serialize_tool_result(const mcp::McpToolResult& result) {
    ordered_json content = ordered_json::array();
    for (const mcp::McpContent& item : result.content) {
        ordered_json entry;
        entry["type"] = item.type;
        entry["text"] = item.text.value_or("");
        content.push_back(std::move(entry));
    }
    ordered_json reply;
    reply["content"] = std::move(content);
    reply["is_error"] = result.is_error;
    return reply;
}

Result<ordered_json> call_tool(shell::App& app, const std::string& server_id, const std::string& tool, const std::string& arguments_json) {
    const std::string origin(DASHBOARD_ORIGIN);
    // 1. to 4.
    if (auto refusal = mcp::check_site_server_use(server_id)) return fail(*refusal);
    json arguments = TRY(parse_arguments(tool, arguments_json));
    if (!is_live(app, server_id)) return fail(fmt::format(fmt::runtime(tool_policy::SERVER_NOT_RUNNING), server_id));
    if (auto refused = schema_lookup::validate_tool_call(app, server_id, tool, arguments)) return fail(*refused);
    // 5.
    tool_policy::ToolClassification classification = tool_policy::classify_mcp_tool(app, server_id, tool);
    bool needs_approval = classification.needs_approval || !cloud_llm::out_of_scope_paths(app, server_id, tool, arguments).empty();
    // 6. No lock is held while the owner decides.
    if (needs_approval) {
        cloud_llm::ApprovalOutcome outcome = cloud_llm::request_tool_approval(
            app, origin, server_id, tool, arguments, fmt::format(DASHBOARD_NOTE, tool, server_id), cloud_llm::TOOL_APPROVAL_EXPIRY_SECS);
        using Kind = cloud_llm::ApprovalOutcome::Kind;
        switch (outcome.kind) {
            case Kind::Declined: return fail(fmt::format(NOT_RUN, tool, "you declined it"));
            case Kind::Expired: return fail(fmt::format(NOT_RUN, tool, "nobody approved it before the request expired"));
            case Kind::NotQueued: return fail(fmt::format(NOT_RUN, tool, "another action was still waiting for approval"));
            case Kind::Cancelled: return fail(fmt::format(NOT_RUN, tool, "the request was withdrawn"));
            case Kind::Executed: return serialize_tool_result(mcp::McpToolResult{{{"text", outcome.text}}, outcome.is_error});
            case Kind::Approved: break;
        }
    }
    // 7. and 8.: the re-check and the call under the server's own lock, nothing more.
    auto called = tool_policy::guarded_mcp_tool_call(app, server_id, tool, arguments, origin, classification.server, needs_approval,
                                                     /*audited=*/false);
    if (!called) return fail(called.error());
    return serialize_tool_result(*called);
}

Result<ordered_json> mcp_call_tool(shell::App& app, const shell::Args& args) {
    auto server_id = TRY(args.text("serverId"));
    auto tool = TRY(args.text("toolName"));
    auto arguments = TRY(args.text("argumentsJson"));
    return call_tool(app, server_id, tool, arguments);
}

}  // namespace qir::mcp_dashboard
