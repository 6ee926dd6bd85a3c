#include "engines/tool_calls/cloud_llm_pipeline.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "engines/tool_calls/cloud_llm.hpp"
#include "engines/tool_calls/cloud_llm_exec.hpp"
#include "engines/tool_calls/cloud_llm_privacy.hpp"
#include "mcp/tool_schema.hpp"
#include "shell/app.hpp"
#include "storage/db.hpp"
#include "storage/interaction_log.hpp"
#include "tools/approval_gate.hpp"
#include "tools/delegation.hpp"
#include "tools/meta_tools.hpp"
#include "tools/schema_lookup.hpp"
#include "tools/tool_policy.hpp"
#include "turns/chat_turn.hpp"
#include "turns/run_scope.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

namespace qir::cloud_llm {
namespace {

using nlohmann::json;

constexpr std::string_view PIPELINE_LOG = "qir_desktop_lib::cloud_llm";

struct Hooks {
    std::mutex lock;
    Approver approver;
    std::vector<EndOfTurnHook> end_of_turn;
    std::vector<ToolCallObserver> tool_call_observers;
};
Hooks& hooks() {
    static Hooks* instance = new Hooks();  // never destroyed: turns may still end at exit
    return *instance;
}

std::string leading_chars(std::string_view text, std::size_t limit) { return unicode::lossy_utf8(unicode::first_chars(text, limit)); }

void emit_call(shell::App& app, const std::string& conversation_id, const std::string& tool, const std::string& server_id,
               const json& input) {
    app.emit("chat-tool-call",
             json{{"conversation_id", conversation_id}, {"tool_name", tool}, {"server_id", server_id}, {"input", input}});
}

void emit_result(shell::App& app, const std::string& conversation_id, const std::string& tool, const std::string& result,
                 bool is_error) {
    app.emit("chat-tool-result",
             json{{"conversation_id", conversation_id}, {"tool_name", tool}, {"result", result}, {"is_error", is_error}});
}

}  // namespace

void set_approver(Approver approver) {
    std::lock_guard guard(hooks().lock);
    hooks().approver = std::move(approver);
}

Approver approver() {
    std::lock_guard guard(hooks().lock);
    if (hooks().approver) return hooks().approver;
    return [](shell::App& app, const std::string& origin, const std::string& server_id, const std::string& tool, const json& input,
              const std::string& context, std::uint64_t expiry) {
        return run_tool_approval(app, origin, server_id, tool, input, context, expiry);
    };
}

RunState run_state_new(std::string conversation_id) {
    (void)take_denied_tool(conversation_id);  // a denial of an earlier run is not this run's
    RunState state;
    state.conversation_id = std::move(conversation_id);
    state.started = rt::clock().steady_now();
    return state;
}

std::optional<std::string> skipped_after_refusal_text(RunState& state, std::string_view tool) {
    if (!state.denied && current_turn_stopped(state.conversation_id, state.started))
        state.denied = denials::tool_label(tool, denials::REASON_CANCELLED);
    if (!state.denied) return std::nullopt;
    return fmt::format(fmt::runtime(SKIPPED_AFTER_REFUSAL), tool, state.denied->label);
}

std::string remember_denied_tool(RunState& state, const DeniedTool& denied) {
    if (!state.denied) state.denied = denied;
    return denials::approval_denied_text(denied);
}

std::optional<DeniedTool> take_denied_tool(std::string_view conversation_id) {
    auto store = denials::lock_denial_store(denials::DenialStoreKind::ToolRunner);
    return denials::take_denial(*store, conversation_id);
}

std::optional<std::string> register_denial_for_cli(const RunState& state, const std::string& conversation_id, std::string_view reply) {
    if (!state.denied) return std::nullopt;
    denials::store_denial(conversation_id, *state.denied);
    return denials::denial_reply_suffix(*state.denied, reply);
}

bool is_unattended_call(std::string_view origin) {
    return run_scope::is_unattended_origin(origin) || approval_gate::gateway_call_unattended();
}

bool builtin_call_needs_approval(std::string_view tool, std::string_view origin) {
    return tool_policy::builtin_needs_approval(tool) || (tool == "qir_background_task" && run_scope::is_unattended_origin(origin));
}

McpResultText mcp_result_text(const Result<mcp::McpToolResult>& outcome) {
    if (!outcome) return {fmt::format("Error: {}", outcome.error()), true};
    McpResultText out;
    out.is_error = outcome->is_error;
    bool first = true;
    for (const mcp::McpContent& item : outcome->content) {
        if (item.type != "text" || !item.text) continue;
        if (!first) out.text += '\n';
        out.text += *item.text;
        first = false;
    }
    return out;
}

ToolCallOutcome run_tool_call(ToolCallContext& context, const std::string& tool, const json& input) {
    shell::App& app = context.app;
    const std::string& conversation = context.conversation_id;

    if (auto skipped = skipped_after_refusal_text(context.state, tool)) {
        emit_call(app, conversation, tool, "", input);
        emit_result(app, conversation, tool, *skipped, true);
        return {*skipped, true, false};
    }

    // A name the model made up (or took from a tool result) is not looked up on the servers,
    // where it could match a tool the turn never offered, and never reaches the owner.
    if (context.offered && std::ranges::find(*context.offered, tool, &ToolDefinition::name) == context.offered->end()) {
        std::string text = fmt::format(fmt::runtime(UNKNOWN_TOOL), tool);
        emit_call(app, conversation, tool, "", input);
        emit_result(app, conversation, tool, text, true);
        return {text, true, false};
    }

    tool_policy::ToolClassification classification = tool_policy::classify_tool_call(app, tool);
    std::string server_id = classification.server ? classification.server->server_id : std::string();
    // A name the application implements runs in the executor, whatever its prefix.
    bool builtin = !classification.server && meta_tools::builtin_input_schema(tool) != nullptr;
    emit_call(app, conversation, tool, server_id, input);

    if (auto refusal = schema_lookup::validate_tool_call(app, server_id, tool, input)) {
        std::string text = "Error: " + *refusal;
        emit_result(app, conversation, tool, text, true);
        return {text, true, false};
    }

    std::vector<std::string> outside = out_of_scope_paths(app, server_id, tool, input);
    bool needs_approval = builtin_call_needs_approval(tool, conversation) || !outside.empty() || classification.needs_approval;
    // The catalogue runner asks for the tool it runs itself.
    if (tool == meta_tools::RUN_TOOL || tool == meta_tools::READ_TOOL) needs_approval = false;
    // A delegated run's calls inside its boundary need no request; a path outside the folders always does.
    std::optional<std::string> session = delegation::session_for_run(app, conversation);
    bool within_boundary = session && outside.empty() && delegation::tool_within_boundary(app, *session, tool, "", input);
    if (within_boundary) needs_approval = false;

    std::string result(TOOL_NOT_AVAILABLE);
    bool is_error = false;
    bool approved = false;
    bool produced_by_tool = false;  // the text came from the tool, not from these steps
    bool decided = false;

    if (needs_approval) {
        approved = true;
        ApprovalOutcome outcome = ApprovalOutcome::cancelled();
        if (Approver ask = approver()) {
            outcome = ask(app, conversation, server_id, tool, input, leading_chars(context.reply_so_far, APPROVAL_CONTEXT_CHARS),
                          ENGINE_APPROVAL_EXPIRY_SECS);
        } else {
            log::warn(PIPELINE_LOG, "[cloud] {} needs approval, but no approval flow is installed", tool);
        }
        if (auto code = approval_outcome_code(outcome)) {
            result = remember_denied_tool(context.state, denials::tool_label(tool, *code));
            is_error = true;
            decided = true;
        } else if (outcome.kind == ApprovalOutcome::Kind::Executed) {
            result = outcome.text;
            is_error = outcome.is_error;
            produced_by_tool = true;
            decided = true;
        }
    }

    if (!decided) {
        if (builtin) {
            ToolRun run = execute_tool(app, tool, input, conversation);
            switch (run.kind) {
                case ToolRun::Kind::Done:
                    result = std::move(run.text);
                    produced_by_tool = true;
                    break;
                case ToolRun::Kind::NotHandled: is_error = true; break;
                case ToolRun::Kind::Failed:
                    result = "Error: " + run.text;
                    is_error = true;
                    produced_by_tool = true;
                    break;
            }
            if (auto denied = take_denied_tool(conversation)) {
                result = remember_denied_tool(context.state, *denied);
                is_error = true;
                produced_by_tool = false;
            }
        } else {
            auto called = tool_policy::call_mcp_tool_for_engine(app, tool, input, conversation, classification, approved, /*audited=*/true);
            if (!called) {
                McpResultText text = mcp_result_text(fail(called.error()));
                result = std::move(text.text);
                is_error = true;
                produced_by_tool = true;
            } else if (*called) {
                McpResultText text = mcp_result_text(std::move(**called));
                result = std::move(text.text);
                is_error = text.is_error;
                produced_by_tool = true;
            } else {
                // No running server offers the tool: it did not run, and a success in the trace
                // would let a learned skill record a tool that does not exist.
                is_error = true;
            }
        }
    }

    emit_result(app, conversation, tool, result, is_error);
    interaction_log::log_interaction(app, "tool_call", "tool", tool, tool, json{{"provider", context.provider_id}, {"is_error", is_error}});
    notify_tool_call_observers(app, ToolCallSeen{conversation, builtin ? "internal" : "mcp", tool, input, result, !is_error});
    // A call of a delegated run that ran is logged in its chain, whatever its outcome; the chain
    // reports its own failures, and completes the session once its limit is reached.
    if (session && produced_by_tool && (within_boundary || context.log_calls_outside_boundary))
        (void)delegation::log_action(app, *session, tool, "", input, result);  // see above

    ToolCallOutcome out;
    out.is_error = is_error;
    out.image = produced_by_tool && !is_error && result.starts_with(IMAGE_PREFIX);
    // Whatever a tool produced is outside text, error texts included (a server writes them);
    // the refusals and notes of these steps are the application's own.
    if (produced_by_tool && !out.image) {
        out.for_model = wrap_untrusted(fmt::format("{}:{}", builtin ? "tool" : "mcp", tool), result, FENCE_LIMIT);
    } else {
        out.for_model = std::move(result);
    }
    return out;
}

void add_tool_call_observer(ToolCallObserver observer) {
    std::lock_guard guard(hooks().lock);
    auto& observers = hooks().tool_call_observers;
    if (std::find(observers.begin(), observers.end(), observer) == observers.end()) observers.push_back(observer);
}

void notify_tool_call_observers(shell::App& app, const ToolCallSeen& seen) {
    std::vector<ToolCallObserver> observers;
    {
        std::lock_guard guard(hooks().lock);
        observers = hooks().tool_call_observers;
    }
    for (ToolCallObserver observer : observers) observer(app, seen);
}

void add_end_of_turn_hook(EndOfTurnHook hook) {
    std::lock_guard guard(hooks().lock);
    hooks().end_of_turn.push_back(std::move(hook));
}

void run_end_of_turn_hooks(shell::App& app, const std::string& conversation_id, const std::string& reply) {
    std::vector<EndOfTurnHook> list;
    {
        std::lock_guard guard(hooks().lock);
        list = hooks().end_of_turn;
    }
    for (auto& hook : list) shell::spawn_holding(app, [hook, conversation_id, reply](shell::App& app) { hook(app, conversation_id, reply); });
}

}  // namespace qir::cloud_llm
