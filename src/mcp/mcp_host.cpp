#include "mcp/mcp_host.hpp"

#include "conversation/chat_turn.hpp"
#include "core/log.hpp"
#include "engines/cli_llm.hpp"
#include "mcp/mcp_catalog.hpp"
#include "shell/app.hpp"
#include "tools/builtin_catalog.hpp"
#include "tools/tool_policy.hpp"
#include "work/jobs.hpp"
#include "work/tasks.hpp"
#include "workflows/automations.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>

namespace qir::mcp_host {
namespace {

using nlohmann::json;

constexpr std::string_view DENIED_TEXT =
    "{} `{}` was NOT performed: {}. This is final, not an error to work around. Do not retry it, and do not try to get the same "
    "result another way (no shell commands, scripts, AppleScript, other tools or apps). End your turn now and tell the user it was "
    "not done because it was not approved.";
constexpr std::array<std::string_view, 4> DENIED_REASONS{
    "the user declined it",
    "approval was not given before the request expired, which counts as a refusal",
    "another action is still waiting for the user's approval, and nothing else may start until it is answered",
    "the run was stopped before it was approved, so the request was cancelled",
};

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
}

}  // namespace

std::shared_ptr<GatewayInfo> gateway_info(shell::App& app) { return app.state().try_get<GatewayInfo>(); }

Result<void> start_gateway(shell::App&) {
    // The start-up step ignores the result, so the gap is also said once in the log.
    static std::atomic<bool> announced{false};
    if (!announced.exchange(true)) log::info("qir_desktop_lib::mcp_host", "[mcp-gateway] the local MCP gateway is not available yet");
    return fail("The local MCP gateway is not available yet.");
}

json meta_tool_list(std::size_t count, std::string_view integrations) {
    json tools = *builtin_catalog::data().meta_tools;
    for (json& tool : tools) {
        std::string description = tool["description"].get<std::string>();
        replace_all(description, "{count}", std::to_string(count));
        replace_all(description, "{integrations}", integrations);
        tool["description"] = std::move(description);
        if (!tool.contains("annotations")) tool["annotations"] = tool_annotations(tool["name"].get<std::string>());
    }
    return tools;
}

json gateway_meta_tools(shell::App& app) {
    mcp_catalog::Catalog catalog = mcp_catalog::load(app);
    std::string integrations;
    for (const auto& [id, tools] : catalog.servers) integrations += (integrations.empty() ? " Installed integrations: " : ", ") + id;
    if (!integrations.empty()) integrations += ".";
    return meta_tool_list(mcp_catalog::tool_count(catalog), integrations);
}

json tool_annotations(std::string_view tool) {
    bool asks = tool_policy::builtin_needs_approval(tool);
    return json{{"readOnlyHint", !asks}, {"destructiveHint", asks}, {"openWorldHint", true}};
}

std::shared_ptr<const json> builtin_input_schema(std::string_view tool) {
    const builtin_catalog::CatalogData& data = builtin_catalog::data();
    for (const json& meta : *data.meta_tools)
        if (meta["name"] == tool) return std::make_shared<const json>(meta["inputSchema"]);
    // The catalogue is the built-in tools with some gateway rows among them; every row is
    // looked at afterwards whatever its flags, so the pipeline's availability does not matter.
    for (const ToolDefinition& def : data.builtin_tools)
        if (def.name == tool) return def.input_schema;
    for (const gateway_tools::GatewayTool& row : data.gateway_rows)
        if (row.name == tool) return row.tool.input_schema;
    return nullptr;
}

bool is_unattended_run(std::string_view id) {
    if (id.starts_with("auto-") || id.starts_with("monitor-")) return true;
    constexpr std::string_view TASK_PREFIX = "bg-task-";
    if (id.starts_with(TASK_PREFIX)) return tasks::is_unattended_task(id.substr(TASK_PREFIX.size()));
    return false;
}

bool is_unattended_origin(std::string_view origin) {
    return is_unattended_run(origin) || (origin == CLI_GATEWAY_ORIGIN && automations::unattended_runs.load() != 0);
}

std::optional<std::string> job_site_for_origin(std::string_view origin) {
    std::optional<jobs::RunningJob> job = jobs::running_job();
    if (!job) return std::nullopt;
    bool gateway_serves_job = false;
    if (origin == CLI_GATEWAY_ORIGIN) {
        std::uint64_t runs = cli_llm::remote_job_cli_runs.load();
        gateway_serves_job = runs != 0 && runs == chat_turn::gateway_turn_count();
    }
    if (origin == job->key || gateway_serves_job) return job->site_domain;
    return std::nullopt;
}

std::optional<std::string> attended_only(std::string_view origin, std::optional<std::string> value) {
    if (is_unattended_origin(origin) || job_site_for_origin(origin)) return std::nullopt;
    return value;
}

std::string approval_denied_text(const DeniedTool& denied) {
    std::string_view reason = denied.reason < DENIED_REASONS.size() ? DENIED_REASONS[denied.reason] : DENIED_REASONS[0];
    return fmt::format(fmt::runtime(DENIED_TEXT), APPROVAL_DENIED_MARKER, denied.label, reason);
}

DenialStoreGuard lock_denial_store(DenialStoreKind kind) {
    // One lock per store, each held for one insertion or one take.
    static std::mutex runner_lock, command_line_lock;
    static DenialStore runner, command_line;
    if (kind == DenialStoreKind::ToolRunner) return DenialStoreGuard(std::unique_lock(runner_lock), &runner);
    return DenialStoreGuard(std::unique_lock(command_line_lock), &command_line);
}

void remember_denial(DenialStore& store, const std::string& conversation_id, const DeniedTool& denied) {
    auto [entry, inserted] = store.entries.insert_or_assign(conversation_id, denied);
    (void)entry;
    if (inserted) store.order.push_back(conversation_id);
    while (store.entries.size() > DENIAL_STORE_MAX && !store.order.empty()) {
        store.entries.erase(store.order.front());
        store.order.pop_front();
    }
}

std::optional<DeniedTool> take_denial(DenialStore& store, std::string_view conversation_id) {
    auto found = store.entries.find(conversation_id);
    if (found == store.entries.end()) return std::nullopt;
    DeniedTool denied = std::move(found->second);
    store.entries.erase(found);
    std::erase(store.order, conversation_id);
    return denied;
}

}  // namespace qir::mcp_host
