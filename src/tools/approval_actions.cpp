#include "tools/approval_actions.hpp"

#include "core/json_depth.hpp"
#include "core/log.hpp"
#include "mcp/mcp.hpp"
#include "mcp/server_identity.hpp"
#include "mcp/tool_schema.hpp"
#include "mcp/update_hold.hpp"
#include "protection/app_lock.hpp"
#include "protection/local_auth.hpp"
#include "shell/app.hpp"
#include "shell/events.hpp"
#include "shell/ipc.hpp"
#include "storage/audit.hpp"
#include "storage/interaction_log.hpp"
#include "storage/settings.hpp"
#include "tools/approval_gate.hpp"
#include "tools/meta_tools.hpp"
#include "tools/schema_lookup.hpp"
#include "tools/tool_policy.hpp"
#include "turns/run_scope.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace qir::approval_actions {
namespace {

constexpr std::string_view DECISION = "approval_decision";
constexpr std::string_view NOT_FOUND = "Action not found or already processed";


void audit_decision(shell::App& app, std::string_view target, const std::string& action_id, std::string_view outcome) {
    audit::record_deferred(app, DECISION, target, action_id, outcome);
}

struct CallResult {
    std::string text;
    bool is_error = false;
};

// Finds the approved server and runs the call on it; every failure travels as an error result.
CallResult run_approved_call(shell::App& app, const approval_gate::PendingApproval& entry) {
    if (entry.server_id.empty())
        return {"Not run: no running integration offered this tool when it was checked, so QIR cannot tell which one you "
                "approved. Ask again.",
                true};
    if (!entry.server_identity || entry.server_identity->server_id != entry.server_id)
        return {fmt::format("Not run: the MCP server {} was not running when this was checked, so QIR cannot confirm it is "
                            "the one you approved. Ask again.",
                            entry.server_id),
                true};
    auto state = mcp::mcp_state(app);
    if (!state) return {"Tool not found", true};
    nlohmann::json input = json_depth::parse(entry.input_json);
    if (input.is_discarded()) input = nlohmann::json::object();

    // The server is held from the look-up until the reply, so its connection never has two
    // requests in flight; the owner is read under that hold too.
    return mcp::with_live_server(*state, entry.server_id, [&](mcp::LiveMcpServer* live) -> CallResult {
        std::vector<std::pair<std::string, std::vector<std::string>>> listing;
        mcp::with_servers(*state, [&](const mcp::LiveServers& servers) {
            for (const auto& [id, server] : servers) {
                std::vector<std::string> names;
                for (const auto& tool : server->info.tools) names.push_back(tool.name);
                listing.emplace_back(id, std::move(names));
            }
        });
        if (!schema_lookup::owning_server(listing, entry.server_id, entry.tool_name)) return {"Tool not found", true};
        if (tool_policy::wordpress_site_refused(entry.server_id, entry.conversation_id))
            return {std::string(tool_policy::WORDPRESS_REFUSED), true};
        if (!live) return {"Tool not found", true};
        if (auto refused = mcp::recheck_server_identity(entry.server_id, *live, entry.server_identity, entry.tool_name))
            return {*refused, true};

        auto called = mcp::call_tool(*live, entry.tool_name, input);
        if (!called) return {fmt::format("Error: {}", called.error()), true};
        CallResult result;
        result.is_error = called->is_error;
        bool first = true;
        for (const auto& item : called->content) {
            if (item.type != "text" || !item.text) continue;
            if (!first) result.text += '\n';
            result.text += *item.text;
            first = false;
        }
        return result;
    });
}

}  // namespace

bool is_device_owner_tool(std::string_view tool) {
    return std::find(DEVICE_OWNER_TOOLS.begin(), DEVICE_OWNER_TOOLS.end(), tool) != DEVICE_OWNER_TOOLS.end();
}

Result<void> approve(shell::App& app, const std::string& action_id, const std::optional<std::string>& auth_token) {
    if (app_lock::LOCKED.load()) return fail("QIR is locked. Unlock it to approve this.");
    if (auto hold = mcp::security_update_hold()) return fail(*hold);
    auto state = approval_gate::approval_queue_state(app);
    if (!state) return fail(std::string(NOT_FOUND));

    // A copy taken under the lock: the checks below must not hold it while they audit.
    std::optional<approval_gate::PendingApproval> seen;
    approval_gate::with_pending(*state, [&](auto& pending) {
        auto it = pending.find(action_id);
        if (it != pending.end()) seen = it->second;
    });
    if (seen && approval_gate::approval_phone_route(app, seen->conversation_id) == 1) {
        audit_decision(app, "", action_id, "denied_local_phone_request");
        if (seen->conversation_id == "cli-gateway")
            return fail("A job from your phone is running, so until it finishes tool requests from CLI chats are approved on "
                        "the phone (Face ID in QIR Mobile). You can reject this one here.");
        return fail("This request came from your phone, so it is approved there (Face ID in QIR Mobile). You can reject it here.");
    }
    if (seen) {
        if (auto mismatch = approval_gate::site_mismatch(*seen, run_scope::active_site())) {
            audit_decision(app, seen->tool_name, action_id, "denied_site_mismatch");
            return fail(*mismatch);
        }
        auto sensitive = settings::get_string(app, "sensitive_auth_enabled");
        bool owner_check = !sensitive || *sensitive == "true";
        if (owner_check && is_device_owner_tool(seen->tool_name)) {
            // The token is spent only when it is accepted for exactly this tool.
            bool confirmed = auth_token && local_auth::consume_auth_token(seen->tool_name, *auth_token);
            if (!confirmed) {
                audit_decision(app, seen->tool_name, action_id, "denied_no_local_auth");
                return fail(fmt::format(
                    "{} needs you to confirm it's you before it can run. Approve again and complete the device check.",
                    seen->tool_name));
            }
        }
    } else {
        return fail(std::string(NOT_FOUND));
    }

    // A catalogue tool that no integration offers is the application's own too (the accessibility
    // and window tools): the engine that asked runs it in the executor.
    bool own_tool = tool_policy::is_builtin_tool(seen->tool_name) ||
                    (seen->server_id.empty() && meta_tools::builtin_input_schema(seen->tool_name) != nullptr);
    if (own_tool || seen->tool_name == FOLDER_WRITE_ACTION) {
        auto active = run_scope::active_site();
        std::optional<approval_gate::PendingApproval> taken;
        approval_gate::with_pending(*state, [&](auto& pending) {
            auto it = pending.find(action_id);
            if (it != pending.end() && !approval_gate::site_mismatch(it->second, active))
                taken = approval_gate::take_pending(pending, action_id);
        });
        if (!taken) return fail(std::string(NOT_FOUND));
        // The waiting request finds the entry gone with no mark and no result: its caller runs the tool.
        audit_decision(app, taken->tool_name, action_id, "approved");
        return {};
    }

    auto active = run_scope::active_site();
    std::optional<approval_gate::PendingApproval> taken;
    approval_gate::with_pending(*state, [&](auto& pending) {
        auto it = pending.find(action_id);
        if (it != pending.end() && !approval_gate::site_mismatch(it->second, active)) {
            taken = approval_gate::take_pending(pending, action_id);
            approval_gate::with_results(*state, [&](auto& results) {
                results.insert_or_assign(action_id, approval_gate::ResultSlot{approval_gate::Running{}});
            });
        }
    });
    if (!taken) return fail("Action not found, already processed, or for a site that is no longer active");
    audit_decision(app, taken->tool_name, action_id, "approved");

    CallResult result = run_approved_call(app, *taken);
    approval_gate::with_results(*state, [&](auto& results) {
        // A waiter that gave up meanwhile removed its slot: the result is dropped.
        auto it = results.find(action_id);
        if (it != results.end()) it->second = approval_gate::Finished{result.text, result.is_error};
    });
    nlohmann::ordered_json executed;
    executed["id"] = action_id;
    executed["result"] = result.text;
    executed["is_error"] = result.is_error;
    app.events().emit_ordered("approval-executed", executed);
    nlohmann::ordered_json tool_result;
    tool_result["conversation_id"] = taken->conversation_id;
    tool_result["tool_name"] = taken->tool_name;
    tool_result["result"] = result.text;
    tool_result["is_error"] = result.is_error;
    app.events().emit_ordered("chat-tool-result", tool_result);
    interaction_log::log_interaction(app, "approval_approved", "tool", action_id, taken->tool_name,
                                    nlohmann::json{{"is_error", result.is_error}});
    return {};
}

Result<void> reject(shell::App& app, const std::string& action_id) {
    auto state = approval_gate::approval_queue_state(app);
    if (!state) return fail(std::string(NOT_FOUND));
    // Taking the entry out of the queue is the decision: of an approve and a reject sent
    // together, only the one that takes it answers success.
    auto tool = approval_gate::reject(*state, action_id);
    if (!tool) return fail(std::string(NOT_FOUND));
    interaction_log::log_interaction(app, "approval_rejected", "tool", action_id, *tool, nlohmann::json::object());
    audit_decision(app, *tool, action_id, "rejected");
    return {};
}

Result<nlohmann::json> approve_action(shell::App& app, const shell::Args& args) {
    auto action_id = TRY(args.text("actionId"));
    auto token = TRY(args.opt<std::string>("authToken"));
    TRY_VOID(approve(app, action_id, token));
    return nlohmann::json(nullptr);
}

Result<nlohmann::json> reject_action(shell::App& app, const shell::Args& args) {
    auto action_id = TRY(args.text("actionId"));
    TRY_VOID(reject(app, action_id));
    return nlohmann::json(nullptr);
}

}  // namespace qir::approval_actions
