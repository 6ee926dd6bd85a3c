#include "engines/tool_calls/catalog_runner.hpp"

#include "core/text.hpp"
#include "core/util.hpp"
#include "engines/tool_calls/cloud_llm_approval.hpp"
#include "engines/tool_calls/cloud_llm_privacy.hpp"
#include "engines/tool_calls/denials.hpp"
#include "mcp/mcp.hpp"
#include "mcp/mcp_catalog.hpp"
#include "mcp/mcp_config.hpp"
#include "shell/app.hpp"
#include "tools/meta_tools.hpp"
#include "tools/schema_lookup.hpp"
#include "tools/tool_list.hpp"
#include "tools/tool_policy.hpp"
#include "turns/run_scope.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

namespace qir::catalog_runner {
namespace {

using nlohmann::json;

std::string content_text(const mcp::McpToolResult& result) {
    std::string text;
    bool first = true;
    for (const auto& item : result.content) {
        if (!item.text) continue;
        if (!first) text += '\n';
        text += *item.text;
        first = false;
    }
    return text;
}

}  // namespace

Result<std::string> tool_runner(shell::App& app, const RunnerRequest& request) {
    static const json EMPTY = json::object();
    const json& args = request.args ? *request.args : EMPTY;
    const std::string& origin = request.origin;

    // 1. to 3.
    std::string tool;
    if (args.is_object()) {
        auto named = args.find("tool");
        if (named != args.end() && named->is_string()) tool = std::string(util::trim_ascii(named->get<std::string>()));
    }
    if (tool.empty()) return fail(fmt::format("Provide `tool`: the exact name of a tool from {}.", meta_tools::FIND_TOOLS));
    if (tool == meta_tools::FIND_TOOLS || tool == meta_tools::READ_TOOL || tool == meta_tools::RUN_TOOL)
        return fail(fmt::format("`{}` cannot be invoked through a runner. Call it directly.", tool));
    json arguments = json::object();
    if (args.is_object()) {
        auto given = args.find("arguments");
        if (given != args.end()) arguments = *given;
    }

    // 4.
    auto owner_found = mcp_catalog::tool_owner(mcp_catalog::load(app), tool);
    if (!owner_found)
        return fail(fmt::format("'{}' isn't in QIR's tool catalog. Call {} to see what's available and use the exact name it returns.", tool,
                                meta_tools::FIND_TOOLS));
    std::string owner = *owner_found;
    // 5.
    if (restricted_google_server_ids(app).contains(owner))
        return fail(fmt::format("'{}' belongs to a restricted Google data integration, which CLI engines cannot use. Tell the user to run "
                                    "this from QIR's own chat instead.",
                                    tool));
    // 6.
    if (mcp::is_wordpress_site_server(owner))
        if (auto job_site = run_scope::job_site_for_origin(origin)) owner = "wordpress-site@" + *job_site;
    if (tool_policy::wordpress_site_refused(owner, origin)) return fail(std::string(tool_policy::WORDPRESS_REFUSED));
    // 7.
    if (auto started = mcp::ensure_server_running(app, owner); !started)
        return fail(fmt::format("Couldn't start the '{}' integration that provides '{}': {}", owner, tool, started.error()));
    // 8.
    if (auto refused = schema_lookup::validate_tool_call(app, owner, tool, arguments)) return fail(*refused);
    // 9.
    tool_policy::ToolClassification classification = tool_policy::classify_mcp_tool(app, owner, tool);
    std::vector<std::string> paths = cloud_llm::out_of_scope_paths(app, owner, tool, arguments);
    bool needs_approval = classification.needs_approval || !paths.empty();
    // 10.
    if (request.read_only && needs_approval) {
        if (!paths.empty())
            return fail(fmt::format("'{}' touches a path outside this chat's folders ({}), so it needs the user's approval and cannot run "
                                    "through {}. Call it with {}: QIR will show a card naming the path first. The Filesystem connector only "
                                    "serves the chat's folders, so for a folder outside them ask the user to add it in Settings → File "
                                    "Access instead.",
                                    tool, text::join(paths, ", "), meta_tools::READ_TOOL, meta_tools::RUN_TOOL));
        if (auto kind = tool_policy::private_read_kind(tool))
            return fail(fmt::format("'{}' reads {}, so it needs the user's approval and cannot run through {}. Call it with {}: QIR will show a "
                                    "card first. If your engine then refuses {} for not being read-only, tell the user to run it from QIR's "
                                    "own chat, or from another CLI engine.",
                                    tool, tool_policy::private_read_label(*kind), meta_tools::READ_TOOL, meta_tools::RUN_TOOL, meta_tools::RUN_TOOL));
        return fail(fmt::format("'{}' needs the user's approval (it may change something), so it cannot run through {} (which is declared "
                                "read-only). Call it with {} instead. If your engine then refuses {} for not being read-only, it will not "
                                "permit this action at all — tell the user to run it from QIR's own chat, or from another CLI engine.",
                                tool, meta_tools::READ_TOOL, meta_tools::RUN_TOOL, meta_tools::RUN_TOOL));
    }
    // 11.
    if (needs_approval) {
        cloud_llm::ApprovalRequest ask;
        ask.site = run_scope::attended_only(origin, run_scope::active_site());
        ask.conversation_id = origin;
        ask.server_id = owner;
        ask.tool_name = tool;
        ask.input = &arguments;
        ask.context = fmt::format("Requested via QIR's tool runner: {} (from the {} integration)", tool, owner);
        if (!paths.empty()) ask.context += "; outside this chat's folders: " + text::join(paths, ", ");
        ask.expiry_secs = cloud_llm::GATEWAY_APPROVAL_EXPIRY_SECS;
        cloud_llm::ApprovalOutcome outcome = cloud_llm::approval_request_flow(app, ask);
        if (outcome.kind == cloud_llm::ApprovalOutcome::Kind::Executed) {
            if (outcome.is_error) return fail(outcome.text);
            return outcome.text;
        }
        if (outcome.kind != cloud_llm::ApprovalOutcome::Kind::Approved) {
            denials::DeniedTool denied = denials::tool_label(tool, cloud_llm::approval_outcome_code(outcome).value_or(0));
            if (request.denied) *request.denied = denied;
            return fail(denials::approval_denied_text(denied));
        }
    }
    // 12. and 13.
    if (auto started = mcp::ensure_server_running(app, owner); !started) return fail(started.error());
    if (!mcp::mcp_state(app)) return fail(fmt::format("MCP server '{}' did not start", owner));
    // Looked up under the same hold of the server as the call itself.
    auto started_and_offered = [&](const mcp::LiveMcpServer* live) -> std::optional<std::string> {
        if (!live) return fmt::format("MCP server '{}' did not start", owner);
        if (std::none_of(live->tools.begin(), live->tools.end(), [&](const ToolDefinition& t) { return t.name == tool; }))
            return fmt::format("'{}' is no longer provided by '{}'. Search again for the current tool name.", tool, owner);
        return std::nullopt;
    };
    auto called = tool_policy::guarded_mcp_tool_call(app, owner, tool, arguments, origin, classification.server, needs_approval, true,
                                                     started_and_offered);
    if (!called) return fail(called.error());
    return content_text(*called);
}

Result<std::string> run_catalog_tool(shell::App& app, const json& args, bool read_only, const std::string& conversation_id) {
    std::optional<denials::DeniedTool> denied;
    auto result = tool_runner(app, RunnerRequest{&args, read_only, conversation_id, &denied});
    if (denied) {
        auto store = denials::lock_denial_store(denials::DenialStoreKind::ToolRunner);
        denials::remember_denial(*store, conversation_id, *denied);
    }
    return result;
}


std::set<std::string> restricted_google_server_ids(shell::App& app) {
    std::set<std::string> ids;
    for (const mcp::McpServerConfig& config : mcp::effective_server_configs(app))
        if (tool_list::is_google_workspace_server(config.id, config.command, config.args)) ids.insert(config.id);
    return ids;
}

}  // namespace qir::catalog_runner
