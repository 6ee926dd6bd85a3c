#include "workflows/automation_mcp_action.hpp"

#include "core/unicode.hpp"
#include "engines/tool_calls/cloud_llm_approval.hpp"
#include "engines/tool_calls/cloud_llm_pipeline.hpp"
#include "engines/tool_calls/cloud_llm_privacy.hpp"
#include "mcp/mcp.hpp"
#include "mcp/server_identity.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/notifications.hpp"
#include "storage/audit.hpp"
#include "storage/db.hpp"
#include "tools/schema_lookup.hpp"
#include "tools/tool_policy.hpp"
#include "workflows/automation_consent.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace qir::automations {
namespace {

constexpr const char* STOPPED_SCHEMA = "its arguments do not match the tool's input schema.";
constexpr const char* STOPPED_NOT_RUNNING = "its MCP server is not running.";
constexpr const char* STOPPED_NO_AUDIT = "the audit log could not record it.";
constexpr const char* STOPPED_NEEDS_APPROVAL = "it needs your approval.";
constexpr const char* STOPPED_SERVER_STOPPED = "its MCP server stopped.";
constexpr const char* STOPPED_SERVER_CHANGED = "its MCP server changed as it was about to run.";

std::string server_not_running(const std::string& server_id) {
    return fmt::format(fmt::runtime(tool_policy::SERVER_NOT_RUNNING), server_id);
}
std::string server_changed(const McpCall& call) {
    return fmt::format("`{}` was not run: the MCP server {} changed as it was about to run.", call.tool, call.server_id);
}

// The first `chars` characters with line feeds as blanks, without a mark where it was cut.
std::string first_line_chars(std::string_view text, std::size_t chars) {
    std::string flat(unicode::first_chars(text, chars));
    std::ranges::replace(flat, '\n', ' ');
    return flat;
}

bool record(shell::App& app, const McpCall& call, ConsentOutcome outcome, std::string_view detail = {}) {
    return record_outcome(app, call.automation, call.index, call.server_id, call.tool, outcome, detail);
}
void stopped(shell::App& app, const McpCall& call, std::string_view reason) {
    notify_stopped(app, call.automation, call.tool, call.server_id, reason);
}

// What the live server was launched as, for the re-check just before the call.
struct LaunchIdentity {
    std::string signature;
    std::vector<std::string> argv;
    bool operator==(const LaunchIdentity&) const = default;
};

std::optional<LaunchIdentity> live_launch(shell::App& app, const std::string& server_id) {
    auto state = mcp::mcp_state(app);
    if (!state) return std::nullopt;
    return mcp::with_servers(*state, [&](const mcp::LiveServers& servers) -> std::optional<LaunchIdentity> {
        auto found = servers.find(server_id);
        if (found == servers.end()) return std::nullopt;
        return LaunchIdentity{found->second->info.fingerprint, found->second->info.argv};
    });
}

std::string joined_text(const mcp::McpToolResult& result) {
    std::string out;
    bool first = true;
    for (const auto& item : result.content) {
        if (item.type != "text" || !item.text) continue;
        if (!first) out += '\n';
        out += *item.text;
        first = false;
    }
    return out;
}

}  // namespace

OutcomeLine outcome_line(const std::string& automation_id, std::size_t index, const std::string& server_id,
                         const std::string& tool, ConsentOutcome outcome, std::string_view detail) {
    auto prefix = fmt::format("{} action {}: {}/{}", automation_id, index + 1, server_id, tool);
    switch (outcome) {
        case ConsentOutcome::RanInManifest: return {fmt::format("{} runs as approved, no card", prefix), "ran_in_manifest"};
        case ConsentOutcome::OutOfManifest:
            return {fmt::format("{} not run unasked: {}; approval card raised", prefix, detail), "out_of_manifest"};
        case ConsentOutcome::ApprovedRan: return {fmt::format("{} approved on its card and ran", prefix), "approved_ran"};
        case ConsentOutcome::ApprovedFailed:
            return {fmt::format("{} approved on its card; failed: {}", prefix, automation_consent::shorten(detail, 200)), "approved_failed"};
        case ConsentOutcome::NotApproved:
            return {fmt::format("{} not run: {}", prefix, automation_consent::shorten(detail, 200)), "not_approved"};
        case ConsentOutcome::RefusedServerChanged:
            return {fmt::format("{} not run: the server changed as it was about to run", prefix), "refused_server_changed"};
        case ConsentOutcome::RefusedNotRunning:
            return {fmt::format("{} not run: the server is not running", prefix), "refused_not_running"};
    }
    return {prefix, "unknown"};
}

bool record_outcome(shell::App& app, const Automation& automation, std::size_t index, const std::string& server_id,
                    const std::string& tool, ConsentOutcome outcome, std::string_view detail) {
    auto [line, code] = outcome_line(automation.id, index, server_id, tool, outcome, detail);
    return audit::record(app, "automation_consent", automation.id, line, code);
}

void notify_stopped(shell::App& app, const Automation& automation, const std::string& tool, const std::string& server_id,
                    std::string_view reason) {
    shell::notify(app, fmt::format("Automation stopped: {}", unicode::first_chars(automation.name, 60)),
                  fmt::format("{} on {} was not run: {} Open Automations to review it.", tool, server_id, reason));
}

std::string not_approved_text(const std::string& tool, std::uint8_t refusal, const std::string& reason) {
    std::string_view why = "you declined it";
    if (refusal == 1) why = "nobody approved it before the request expired";
    else if (refusal == 2) why = "another action in this run was still waiting for approval";
    else if (refusal == 3) why = "the run stopped before it was approved";
    return fmt::format("Not approved: `{}` was not run because {}. It needed approval because {}. The automation stopped here "
                       "and no later action ran.",
                       tool, why, reason);
}

Result<std::string> run_mcp_action(shell::App& app, const McpCall& call, bool needs_approval, bool within_approval,
                                   const std::optional<std::string>& expected_fingerprint) {
    const bool checked = needs_approval && within_approval;
    std::optional<LaunchIdentity> identity;
    if (checked) {
        identity = live_launch(app, call.server_id);
        if (!identity) {
            record(app, call, ConsentOutcome::RefusedNotRunning);
            stopped(app, call, STOPPED_SERVER_STOPPED);
            return fail(server_not_running(call.server_id));
        }
        // Program files are read for the fingerprint: blocking work, with no server held.
        auto fingerprint = rt::on_blocking_pool([copy = *identity] { return mcp::server_fingerprint(copy.signature, copy.argv); });
        if (!fingerprint || !expected_fingerprint || *fingerprint != *expected_fingerprint) {
            record(app, call, ConsentOutcome::RefusedServerChanged);
            stopped(app, call, STOPPED_SERVER_CHANGED);
            return fail(server_changed(call));
        }
    }
    // The server's own lock is held from this re-check until the call returns, so it cannot be
    // restarted or replaced in between. What the check found is recorded once it is released.
    enum class Refused { No, NotRunning, Changed } refused = Refused::No;
    auto check = [&](const mcp::LiveMcpServer* live) -> std::optional<std::string> {
        if (!live) {
            refused = Refused::NotRunning;
            return server_not_running(call.server_id);
        }
        if (checked && LaunchIdentity{live->fingerprint, live->argv} != *identity) {
            refused = Refused::Changed;
            return server_changed(call);
        }
        return std::nullopt;
    };
    auto result = tool_policy::guarded_mcp_tool_call(app, call.server_id, call.tool, call.arguments, call.origin, std::nullopt,
                                                     needs_approval, false, check);
    if (checked && refused == Refused::NotRunning) {
        record(app, call, ConsentOutcome::RefusedNotRunning);
        stopped(app, call, STOPPED_SERVER_STOPPED);
    } else if (checked && refused == Refused::Changed) {
        record(app, call, ConsentOutcome::RefusedServerChanged);
        stopped(app, call, STOPPED_SERVER_CHANGED);
    }
    if (!result) return fail(result.error());
    auto text = joined_text(*result);
    if (result->is_error) return fail(fmt::format("MCP tool error: {}", text));
    return text;
}

Result<std::string> run_mcp_tool_action(shell::App& app, const Automation& automation, const std::string& run_id,
                                        const AutomationAction& action, std::size_t index) {
    auto server_id = automation_consent::config_text(action.config, "server_id");
    auto tool = automation_consent::config_text(action.config, "tool");
    if (server_id.empty() || tool.empty()) return fail("MCP server_id and tool name are required");
    auto arguments = TRY(automation_consent::mcp_arguments(action.config));
    McpCall call{automation, index, server_id, tool, std::move(arguments), fmt::format("auto-{}", run_id)};
    if (tool_policy::wordpress_site_refused(server_id, call.origin)) return fail(std::string(tool_policy::WORDPRESS_REFUSED));

    const bool needs_approval = cloud_llm::builtin_call_needs_approval(tool, call.origin) ||
                                tool_policy::classify_mcp_tool(app, server_id, tool).needs_approval ||
                                !cloud_llm::out_of_scope_paths(app, server_id, tool, call.arguments).empty();
    if (auto refusal = schema_lookup::validate_tool_call(app, server_id, tool, call.arguments)) {
        stopped(app, call, STOPPED_SCHEMA);
        return fail(*refusal);
    }
    if (!needs_approval) return run_mcp_action(app, call, false, false, std::nullopt);

    std::optional<automation_consent::ConsentRow> row;
    if (auto state = db::try_db_state(app)) {
        auto conn = state->lock();
        row = automation_consent::load_consent_row(conn, automation.id);
    }
    auto servers = automation_consent::server_snapshot(app, server_id);
    const automation_consent::ConsentServer* live = nullptr;
    if (auto found = servers.find(server_id); found != servers.end()) live = &found->second;
    auto reason = automation_consent::check_at_run(row, automation_consent::definition_hash(automation), index, server_id, tool,
                                                   call.arguments, live ? std::optional<std::string>(live->fingerprint) : std::optional<std::string>());
    if (!reason) {
        if (live && live->always_asks) reason = *live->always_asks;
        else if (!live || std::ranges::find(live->tools, tool) == live->tools.end())
            reason = fmt::format("the server {} does not offer {} now", server_id, tool);
    }

    if (!live) {
        record(app, call, ConsentOutcome::RefusedNotRunning);
        stopped(app, call, STOPPED_NOT_RUNNING);
        return fail(server_not_running(server_id));
    }
    if (!reason) {
        // Never unasked without its audit line.
        if (!record(app, call, ConsentOutcome::RanInManifest)) {
            stopped(app, call, STOPPED_NO_AUDIT);
            return fail(fmt::format("`{}` was not run: the audit log could not record it.", tool));
        }
        return run_mcp_action(app, call, true, true, live->fingerprint);
    }
    record(app, call, ConsentOutcome::OutOfManifest, *reason);

    auto card = fmt::format("Requested by the automation \"{}\" (action {} of {}) on the MCP server {}, outside what the owner "
                            "approved it to do without asking. Automation text is user-written; check the tool and its arguments.",
                            first_line_chars(automation.name, 120), index + 1, automation.actions.size(), server_id);
    auto outcome = cloud_llm::request_tool_approval(app, call.origin, server_id, tool, call.arguments, card,
                                                    cloud_llm::TOOL_APPROVAL_EXPIRY_SECS);
    if (auto refusal = cloud_llm::approval_outcome_code(outcome)) {
        auto text = not_approved_text(tool, *refusal, *reason);
        record(app, call, ConsentOutcome::NotApproved, text);
        stopped(app, call, STOPPED_NEEDS_APPROVAL);
        return fail(text);
    }
    if (outcome.kind == cloud_llm::ApprovalOutcome::Kind::Executed) {
        if (outcome.is_error) {
            record(app, call, ConsentOutcome::ApprovedFailed, outcome.text);
            return fail(outcome.text);
        }
        record(app, call, ConsentOutcome::ApprovedRan);
        return outcome.text;
    }
    auto ran = run_mcp_action(app, call, true, false, std::nullopt);
    if (ran) record(app, call, ConsentOutcome::ApprovedRan);
    else record(app, call, ConsentOutcome::ApprovedFailed, ran.error());
    return ran;
}

}  // namespace qir::automations
