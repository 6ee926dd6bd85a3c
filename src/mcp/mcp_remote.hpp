#pragma once
// The streamable-HTTP and SSE transports: the POST of one message, the reading and matching of
// replies, the session-loss test, the HTTP initialize and connect, and the SSE connect. Used
// only inside src/mcp/.
#include "core/result.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/mcp_connection.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace qir::mcp {

// Sends an answer to a server request or a notification over SSE (outcome ignored).
void sse_post_ignored(SseConnection& connection, const nlohmann::json& message);
// One request over SSE: POSTs it and reads the reply from the response body, or (202, empty
// body) from the event stream, answering server requests on the way.
struct SseFailure {
    enum class Kind { Send, Parse, Timeout, Stopped, StreamEnded } kind;
    std::string reason;
};
std::expected<nlohmann::json, SseFailure> sse_request(SseConnection& connection, const nlohmann::json& message, std::uint64_t id,
                                                      rt::Duration limit, std::stop_token stop);

// One streamable-HTTP POST: the reply (an empty object for 202 or an empty body) and the
// session id the response named, or the failure text.
Result<std::pair<nlohmann::json, std::optional<std::string>>> http_post(const HttpClient& client, const std::string& endpoint,
                                                                        const nlohmann::json& message,
                                                                        const std::optional<std::string>& session_id,
                                                                        std::stop_token stop = {});
// initialize, the error check, initialized: the session id; `stop` abandons it.
Result<std::optional<std::string>> http_initialize(const HttpClient& client, const std::string& endpoint, std::stop_token stop = {});
// The JSON-RPC reply inside a response body (an event stream or plain JSON).
Result<nlohmann::json> parse_http_reply(std::string_view content_type, std::string_view body);
bool is_session_lost(std::string_view failure);

// The client a connection token asks for: Authorization (and for WordPress-site servers
// "x-qir-authorization"), redirects only within the origin; a default client without one.
Result<HttpClient> build_client(const McpServerConfig& config, bool wordpress_header);
Result<LiveMcpServer> connect_sse(const McpServerConfig& config);
Result<LiveMcpServer> connect_http(const McpServerConfig& config, std::stop_token stop = {});

}  // namespace qir::mcp
