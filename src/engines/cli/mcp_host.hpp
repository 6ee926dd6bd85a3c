#pragma once
// The local MCP gateway through which command-line engines reach the application's tools,
// the catalogue tool runner behind the meta-tools, and the stores that carry a refused call
// to the next turn.
#include "core/locked.hpp"
#include "core/result.hpp"
#include "mcp/tool_definition.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// ---- the local gateway: the listener ----
//
// HTTP on 127.0.0.1, one JSON-RPC message per POST, one reply, then the connection closes.
// The listener (mcp_host_listener.cpp) reads and answers; the rules below are plain functions.

inline constexpr int GATEWAY_BIND_ATTEMPTS = 12;
inline constexpr std::size_t GATEWAY_HEAD_MAX = 65536;
inline constexpr std::uint64_t GATEWAY_BODY_MAX = 8 * 1024 * 1024;
inline constexpr std::size_t GATEWAY_READ_CHUNK = 4096;
inline constexpr std::chrono::seconds GATEWAY_RECEIVE_LIMIT{10};
// Open connections; when full, the one idle longest gives way to a new one.
inline constexpr std::size_t GATEWAY_MAX_CONNECTIONS = 512;

// Binds the listener on a port outside 8000 to 8999, makes the token, registers GatewayInfo
// and starts serving on a thread of its own. A failure is logged and leaves no state; the
// start-up step waits for it and goes on either way.
Result<void> start_gateway(shell::App& app);
// True for the ports the gateway never takes (8000 to 8999).
bool is_refused_port(std::uint16_t port);

// One request as read from its head.
struct GatewayRequest {
    std::string method;
    std::string path;
    std::optional<std::string> bearer;
    std::uint64_t content_length = 0;
    std::optional<std::string> host;
};
// The head: the bytes up to and including the blank line, invalid UTF-8 replaced.
GatewayRequest parse_gateway_head(std::string_view head);
// Decimal with one optional leading "+"; anything else (empty, a sign alone, another
// character, more than 64 bits) is 0.
std::uint64_t parse_content_length(std::string_view value);
// The token of "Bearer <token>" or "bearer <token>" (longer than 6 characters), trimmed.
std::optional<std::string> bearer_token(std::string_view value);
// The host without its port and brackets must be "::1", "127.0.0.1" or "localhost".
bool host_allowed(std::string_view host);
// An IPv4 peer whose first byte is 127, or ::1.
bool loopback_peer(std::string_view address);

struct GatewayReply {
    std::string status;  // "200 OK"
    std::string body;
    std::optional<std::string> session_id;  // "Mcp-Session-Id", initialize only
};
// The checks made as soon as the head is in, before any byte of the body: host, token, path,
// method. The refusal to send (a DELETE's 200 among them), or none for a POST to serve.
std::optional<GatewayReply> check_gateway_request(const GatewayRequest& request, std::string_view token);
// The reply's bytes: status line, Content-Type, Content-Length, the session id when given,
// Connection: close, a blank line, the body.
std::string http_reply_text(const GatewayReply& reply);

// ---- the local gateway: the methods ----

inline constexpr std::string_view GATEWAY_ORIGIN = "cli-gateway";
inline constexpr std::string_view GATEWAY_PROTOCOL_VERSION = "2024-11-05";
inline constexpr std::string_view GATEWAY_SERVER_VERSION = "1.1.46";

// What one POST body gets: a JSON-RPC reply ("200 OK"), or "202 Accepted" with "{}" for a
// notification, a message without an id, a batch or any other non-object. Blocks while a
// tool call waits for its approval: never run it on the listener's thread.
GatewayReply serve_gateway_message(shell::App& app, std::string_view body);

// The gateway tool table's rows that the gateway offers (row 0 first), the pipeline rows
// only when `with_pipeline`.
std::vector<ToolDefinition> gateway_table_tools(bool with_pipeline);
nlohmann::json tools_to_mcp_json(const std::vector<ToolDefinition>& tools);
// The catalogued tools of "system-automation" and "web-search", unless restricted.
nlohmann::json core_integration_tools(shell::App& app);
bool is_gateway_table_tool(std::string_view name);
// The configured and application-owned servers that are Google data servers.
std::set<std::string> restricted_google_server_ids(shell::App& app);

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

// Publishes the refusal on the gateway-denial watch (with the conversation the gateway served
// when the call came, none while it served two), withdraws every pending gateway approval, and
// gives the text for the engine.
std::string deny_gateway_call(shell::App& app, const DeniedTool& denied, const std::optional<std::string>& conversation_id);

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
