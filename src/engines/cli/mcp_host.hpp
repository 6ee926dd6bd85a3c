#pragma once
// The local MCP gateway through which command-line engines reach the application's tools:
// the rules its listener (mcp_host_listener) applies to each request, and the methods it
// serves.
#include "mcp/tool_definition.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}
namespace qir::denials {
struct DeniedTool;
}

namespace qir::mcp_host {

// Managed state of the gateway, registered while it runs: the per-run access token and the
// loopback port it listens on.
struct GatewayInfo {
    std::string token;
    std::uint16_t port = 0;
};
std::shared_ptr<GatewayInfo> gateway_info(shell::App& app);

// ---- the local gateway: the listener's rules ----
//
// HTTP on 127.0.0.1, one JSON-RPC message per POST, one reply, then the connection closes.
// The listener (mcp_host_listener) reads and answers; the rules below are plain functions.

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

// Publishes the refusal on the gateway-denial watch (with the conversation the gateway served
// when the call came, none while it served two), withdraws every pending gateway approval, and
// gives the text for the engine.
std::string deny_gateway_call(shell::App& app, const denials::DeniedTool& denied, const std::optional<std::string>& conversation_id);

}  // namespace qir::mcp_host
