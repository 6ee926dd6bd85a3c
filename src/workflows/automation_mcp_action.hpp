#pragma once
// The "mcp_tool" action of an automation: nobody is at the keyboard, so a call that changes
// something runs unasked only when the owner approved exactly that call on exactly that
// server; anything else asks on a card or is refused, and every decision leaves an audit line.
#include "core/result.hpp"
#include "workflows/automation_records.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qir::shell {
class App;
}

namespace qir::automations {

// What became of an MCP call that needed approval; each is one "automation_consent" audit line.
enum class ConsentOutcome : std::uint8_t {
    RanInManifest,
    OutOfManifest,         // detail: the reason
    ApprovedRan,
    ApprovedFailed,        // detail: the error
    NotApproved,           // detail: the refusal text
    RefusedServerChanged,
    RefusedNotRunning,
};
struct OutcomeLine {
    std::string line;
    std::string code;
};
OutcomeLine outcome_line(const std::string& automation_id, std::size_t index, const std::string& server_id,
                         const std::string& tool, ConsentOutcome outcome, std::string_view detail = {});
// True when the audit row was written.
bool record_outcome(shell::App& app, const Automation& automation, std::size_t index, const std::string& server_id,
                    const std::string& tool, ConsentOutcome outcome, std::string_view detail = {});

// One call of the tool. With `expected_fingerprint` the server must still be the one that was
// approved: fingerprinted afresh, then held from the identity re-check until the call returns.
struct McpCall {
    const Automation& automation;
    std::size_t index;
    std::string server_id;
    std::string tool;
    nlohmann::json arguments;
    std::string origin;
};

// The desktop notification that an action was not run; `reason` is one full sentence.
void notify_stopped(shell::App& app, const Automation& automation, const std::string& tool, const std::string& server_id,
                    std::string_view reason);
// `refusal`: the approval flow's refusal code (0 declined, 1 expired, 2 another pending, 3 stopped).
std::string not_approved_text(const std::string& tool, std::uint8_t refusal, const std::string& reason);
Result<std::string> run_mcp_action(shell::App& app, const McpCall& call, bool needs_approval, bool within_approval,
                                   const std::optional<std::string>& expected_fingerprint);
// The "mcp_tool" action: a call that changes something runs unasked only within the owner's
// approval, else it asks on a card.
Result<std::string> run_mcp_tool_action(shell::App& app, const Automation& automation, const std::string& run_id,
                                        const AutomationAction& action, std::size_t index);

}  // namespace qir::automations
