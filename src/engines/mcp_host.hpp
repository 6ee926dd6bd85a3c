#pragma once
// The local MCP gateway through which command-line engines reach the application's tools,
// the catalogue tool runner behind the meta-tools, and the stores that carry a refused call
// to the next turn.
#include "core/locked.hpp"
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qir::shell {
class App;
}

namespace qir::mcp_host {

// Managed state of the gateway, registered while it runs: the per-run access token and the
// loopback port it listens on.
struct GatewayInfo {
    std::string token;
    std::uint16_t port = 0;
};
std::shared_ptr<GatewayInfo> gateway_info(shell::App& app);

// Starts the gateway and registers its own state object; the start-up step waits for it and
// ignores the result, since the gateway reports its own failures.
Result<void> start_gateway(shell::App& app);

// ---- refusals that reach the next turn ----

// The first tool call of a run that was not approved. Reason: 0 declined, 1 expired,
// 2 another request pending, 3 cancelled.
struct DeniedTool {
    std::string label;
    std::uint8_t reason = 0;
    bool operator==(const DeniedTool&) const = default;
};

inline constexpr std::string_view APPROVAL_DENIED_MARKER = "[QIR_APPROVAL_DENIED]";
// The text that tells the model the call was not performed and must not be worked around.
std::string approval_denied_text(const DeniedTool& denied);

// Conversation id -> refusal, and the ids in the order they first entered; at most 256.
inline constexpr std::size_t DENIAL_STORE_MAX = 256;
struct DenialStore {
    std::map<std::string, DeniedTool, std::less<>> entries;
    std::deque<std::string> order;
};
enum class DenialStoreKind { ToolRunner, CommandLine };

// Exclusive access to one of the two process-wide stores, created empty on first use.
using DenialStoreGuard = Locked<DenialStore>::Guard;
DenialStoreGuard lock_denial_store(DenialStoreKind kind);

// Records (or replaces, keeping its place) the conversation's refusal; the oldest entries
// leave once there are more than 256.
void remember_denial(DenialStore& store, const std::string& conversation_id, const DeniedTool& denied);
// Removes the conversation's entry and every queued occurrence of its id.
std::optional<DeniedTool> take_denial(DenialStore& store, std::string_view conversation_id);

// ---- the catalogue tool runner ----

// One call of `qir_run_tool` or `qir_read_tool`.
struct RunnerRequest {
    const nlohmann::json* args = nullptr;  // {"tool": text, "arguments": any}; null reads as {}
    bool read_only = false;                // true for qir_read_tool
    std::string origin;                    // the calling run's origin ("cli-gateway" for the gateway)
    std::optional<DeniedTool>* denied = nullptr;  // receives the refusal met, replacing an older one
};
// Runs one catalogue tool for a meta-tool call: finds its owner in the catalogue, starts the
// server, checks the arguments, asks approval when the call needs it (the read-only runner
// refuses such calls instead) and makes the audited call on the server it checked. The result
// text, or the failure text; both go back to the model.
Result<std::string> tool_runner(shell::App& app, const RunnerRequest& request);
// The built-in executor's entry: the conversation id is the run origin, and a refusal is
// remembered in the tool-runner denial store for the conversation.
Result<std::string> run_catalog_tool(shell::App& app, const nlohmann::json& args, bool read_only,
                                     const std::string& conversation_id);

}  // namespace qir::mcp_host
