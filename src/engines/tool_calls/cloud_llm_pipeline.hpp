#pragma once
// The steps every tool call of an engine's turn passes, in order: a refusal earlier in the run
// or a stop skips it; the tool policy names its server and whether it asks; its arguments are
// checked against the tool's schema; path arguments outside the allowed folders make it ask;
// the owner's approval is awaited when it asks; then it runs (MCP tools on their server,
// built-in tools in the executor), its result is announced, logged, traced and handed back
// to the model fenced as untrusted data.
#include "core/result.hpp"
#include "engines/tool_calls/cloud_llm_approval.hpp"
#include "engines/tool_calls/denials.hpp"
#include "mcp/mcp.hpp"
#include "rt/runtime.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::cloud_llm {

using denials::DeniedTool;

// The approval step of the loops: the approval flow by default; tests may put another in.
using Approver = std::function<ApprovalOutcome(shell::App&, const std::string& origin, const std::string& server_id,
                                               const std::string& tool, const nlohmann::json& input, const std::string& context,
                                               std::uint64_t expiry_secs)>;
void set_approver(Approver approver);
Approver approver();

// ---- the run state of one turn ----

struct RunState {
    std::string conversation_id;
    rt::SteadyTime started{};
    std::optional<DeniedTool> denied;  // the first refused call of the run
};
// A fresh run: a stale refusal of the conversation left in the tool-runner store is dropped.
RunState run_state_new(std::string conversation_id);

inline constexpr std::string_view SKIPPED_AFTER_REFUSAL =
    "[QIR_APPROVAL_DENIED] `{}` was NOT run: the run stopped because `{}` was not approved. Do not retry it.";
// The skip text for a call after a refusal in this run; a turn the user stopped records a
// cancelled refusal of this call first. None when the call may go on.
std::optional<std::string> skipped_after_refusal_text(RunState& state, std::string_view tool);
// The refusal text for the model; the run keeps its first refusal.
std::string remember_denied_tool(RunState& state, const DeniedTool& denied);
// The tool-runner store's refusal for the conversation, removed, or none.
std::optional<DeniedTool> take_denied_tool(std::string_view conversation_id);
// When the run holds a refusal: stores it for the conversation's next turn and answers the
// "I stopped here. …" sentence to end the reply with ("\n\n" first unless the reply is blank).
std::optional<std::string> register_denial_for_cli(const RunState& state, const std::string& conversation_id, std::string_view reply);

// ---- single steps ----

// Whether a built-in call asks before it runs: the policy says so, or it starts a background
// task for a run nobody watches.
bool builtin_call_needs_approval(std::string_view tool, std::string_view origin);
// Nobody watches the run.
bool is_unattended_call(std::string_view origin);
struct McpResultText {
    std::string text;
    bool is_error = false;
};
// The text parts of a server's result joined by "\n" with the server's error flag; a failed
// call gives "Error: {}" flagged as an error.
McpResultText mcp_result_text(const Result<mcp::McpToolResult>& outcome);

// ---- the whole call ----

inline constexpr std::string_view TOOL_NOT_AVAILABLE = "Tool not available";
// The answer to a call of a name the turn never offered: nothing is looked up or asked.
inline constexpr std::string_view UNKNOWN_TOOL =
    "Error: `{}` is not one of the tools offered in this conversation, so it was not run. Use only the tools you were given.";
inline constexpr std::size_t FENCE_LIMIT = 24000;
inline constexpr std::size_t APPROVAL_CONTEXT_CHARS = 500;
inline constexpr std::string_view IMAGE_PREFIX = "data:image/png;base64,";

// What one call gives the turn.
struct ToolCallOutcome {
    std::string for_model;  // fenced when the tool produced it
    bool is_error = false;
    bool image = false;     // for_model is "data:image/png;base64,…"
};

struct ToolCallContext {
    shell::App& app;
    std::string conversation_id;  // the run origin
    std::string provider_id;      // named in the interaction rows
    RunState& state;
    std::string reply_so_far;
    // The tools the turn offered the model; null when the caller does not restrict the names.
    const std::vector<ToolDefinition>* offered = nullptr;
    // A delegated run's calls are logged in its session's chain once they ran: the Anthropic
    // loop logs every such call (an approved call past the session's limit completes the
    // session), the chat-completions loop only the calls its boundary allowed.
    bool log_calls_outside_boundary = false;
};
ToolCallOutcome run_tool_call(ToolCallContext& context, const std::string& tool, const nlohmann::json& input);

// What a tool call of a hosted turn did, as its observers see it right after it ran.
struct ToolCallSeen {
    std::string_view conversation_id;
    std::string_view source;  // "internal" for a built-in tool, "mcp" for a server's
    std::string_view tool;
    const nlohmann::json& input;
    std::string_view result;  // the tool's answer, or the failure text
    bool succeeded = false;
};
// The observers of every tool call that ran (the skill trace, the demonstration being
// recorded): installed at start-up, each added once, called on the turn's task in the order
// they were added.
using ToolCallObserver = void (*)(shell::App& app, const ToolCallSeen& seen);
void add_tool_call_observer(ToolCallObserver observer);
void notify_tool_call_observers(shell::App& app, const ToolCallSeen& seen);

// Runs after "chat-stream-done" of every hosted turn with the conversation and the reply,
// each on a task of its own (the interface is not kept waiting).
using EndOfTurnHook = std::function<void(shell::App&, const std::string& conversation_id, const std::string& reply)>;
void add_end_of_turn_hook(EndOfTurnHook hook);
void run_end_of_turn_hooks(shell::App& app, const std::string& conversation_id, const std::string& reply);

}  // namespace qir::cloud_llm
