#pragma once
// Asking the owner to approve one tool call and waiting for the answer: the optional second
// model's risk audit, the outcome card, the queue entry, the announcement to the interface
// (and to the paired phone where it belongs), then a poll every 500 ms until a decision, a
// withdrawal, the deadline or the stop of the calling turn. Every caller that needs approval
// goes through approval_request_flow, most of them through one of the three wrappers.
//
// The flow blocks the calling task. It watches the current turn's stop token (or the one the
// caller passes): a stop while it waits withdraws the request and answers Cancelled, as a
// dropped request would be withdrawn by its cancel guard.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace qir::shell {
class App;
}

namespace qir::cloud_llm {

// How long each kind of caller lets a request wait for a decision.
inline constexpr std::uint64_t ENGINE_APPROVAL_EXPIRY_SECS = 300;   // hosted and local engine loops
inline constexpr std::uint64_t GATEWAY_APPROVAL_EXPIRY_SECS = 120;  // local MCP gateway, tool runner
inline constexpr std::uint64_t TOOL_APPROVAL_EXPIRY_SECS = 300;     // dashboard, automations, workflow steps
inline constexpr std::uint64_t REMOTE_JOB_APPROVAL_EXPIRY_SECS = 600;
// The poll period of the wait.
inline constexpr std::chrono::milliseconds APPROVAL_POLL{500};
// The audit is abandoned after this long.
inline constexpr std::chrono::seconds AUDIT_LIMIT{20};

// The answer to one request.
struct ApprovalOutcome {
    enum class Kind : std::uint8_t {
        Declined,   // the user rejected it (desktop or phone)
        Expired,    // no decision within the expiry
        Executed,   // approved on the desktop and the approver ran the MCP call: `text`, `is_error`
        Approved,   // approved and taken out of the queue without a result: the caller runs the call
        NotQueued,  // the same run already waits on another approval: `text` names that tool
        Cancelled,  // withdrawn (run stopped, site switched, run cancelled) or stopped before it was queued
    };
    Kind kind = Kind::Declined;
    std::string text;
    bool is_error = false;

    static ApprovalOutcome declined() { return {Kind::Declined, {}, false}; }
    static ApprovalOutcome expired() { return {Kind::Expired, {}, false}; }
    static ApprovalOutcome executed(std::string result, bool is_error) { return {Kind::Executed, std::move(result), is_error}; }
    static ApprovalOutcome approved() { return {Kind::Approved, {}, false}; }
    static ApprovalOutcome not_queued(std::string pending_tool) { return {Kind::NotQueued, std::move(pending_tool), false}; }
    static ApprovalOutcome cancelled() { return {Kind::Cancelled, {}, false}; }
    bool operator==(const ApprovalOutcome&) const = default;
};

// The arguments of one request.
struct ApprovalRequest {
    std::optional<std::string> site;  // the site the call is scoped to, as the caller knows it
    std::string conversation_id;      // the run origin
    std::string server_id;            // owning MCP server; empty for built-in tools
    std::string tool_name;
    const nlohmann::json* input = nullptr;  // the call's arguments; null reads as {}
    std::string context;                    // explains the call to the audit and on the card
    std::uint64_t expiry_secs = ENGINE_APPROVAL_EXPIRY_SECS;
    // Ends the wait as a withdrawal; unset: the current turn's stop token.
    std::optional<std::stop_token> stop = std::nullopt;
};

[[nodiscard]] ApprovalOutcome approval_request_flow(shell::App& app, const ApprovalRequest& request);

// The user's cognitive reading, which an approval card names when it is confident (above
// 0.5); the cognitive-state engine above the engines installs its reader at start-up (none:
// no state).
struct CognitiveStateReading {
    std::string state;
    double confidence = 0;
};
using CognitiveStateReader = std::optional<CognitiveStateReading> (*)(shell::App& app);
void set_cognitive_state_reader(CognitiveStateReader reader);

// The second model of the risk audit: one completion of the audit prompt, none when no model
// can answer (no provider, a failure, an empty reply). The hosted engines above install it at
// start-up (none: no audit).
using AuditCompletion = std::optional<std::string> (*)(shell::App& app, const std::string& prompt);
void set_audit_completion(AuditCompletion completion);

// The approval step of the engine loops and of the gateway's built-in tool calls: the site is
// the active site for attended runs only.
[[nodiscard]] ApprovalOutcome run_tool_approval(shell::App& app, const std::string& origin, const std::string& server_id,
                                                const std::string& tool, const nlohmann::json& input, const std::string& context,
                                                std::uint64_t expiry_secs);
// Dashboard tool calls, automation actions, workflow steps: no site.
[[nodiscard]] ApprovalOutcome request_tool_approval(shell::App& app, const std::string& origin, const std::string& server_id,
                                                    const std::string& tool, const nlohmann::json& input,
                                                    const std::string& context, std::uint64_t expiry_secs);
// Folder-write requests and remote jobs: no site and no server.
[[nodiscard]] ApprovalOutcome request_action_approval(shell::App& app, const std::string& origin, const std::string& tool,
                                                      const nlohmann::json& input, const std::string& context,
                                                      std::uint64_t expiry_secs);

// The refusal reason of an outcome (0 declined, 1 expired, 2 another request pending,
// 3 cancelled); none for Executed and Approved.
[[nodiscard]] std::optional<std::uint8_t> approval_outcome_code(const ApprovalOutcome& outcome);

// ---- outcome cards ----

enum class CardStatus : std::uint8_t {
    AwaitingApproval = 1,
    Executing = 2,
    Succeeded = 3,  // written as "unverifiable" without evidence
    PartiallyFailed = 4,
    Blocked = 5,
    Unverifiable = 6,
};
enum class ClaimKind : std::uint8_t { Observed = 0, Inferred = 1, Forecast = 2, Verified = 3 };
struct Evidence {
    std::string text;
    ClaimKind claim = ClaimKind::Inferred;
};
// Updates the card row `card_id` (updated_at, status, authority, execution, verification and
// its claim); failures are ignored, as a card never fails a request.
void outcome_cards_write(shell::App& app, std::int64_t card_id, CardStatus status, std::string_view authority,
                         std::string_view execution, const std::optional<Evidence>& evidence);

// ---- approved calls ----

// Approved calls are remembered for less than this long (whole seconds), so a pipeline verb
// can confirm that exactly this call (tool and arguments) was approved.
inline constexpr std::chrono::seconds APPROVED_CALL_KEPT{600};
// The key of a call: the tool name, one NUL character, the compact JSON text of the input.
[[nodiscard]] std::string approved_call_key(std::string_view tool, const nlohmann::json& input);
// Records that the user approved exactly this call now (an earlier approval of the same call is
// replaced); approvals 600 s old or older are dropped on the way.
void remember_approved_call(std::string_view tool, const nlohmann::json& input);
// Takes the approval of exactly this call when one at most 599 s old is recorded: an approval
// authorises the one call it was given for, never a repeat.
[[nodiscard]] bool consume_approved_call(std::string_view tool, const nlohmann::json& input);

}  // namespace qir::cloud_llm
