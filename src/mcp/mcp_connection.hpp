#pragma once
// The three transports' connection state, shared by the client, the stdio launch and the
// HTTP and SSE connects. Used only inside src/mcp/.
#include "mcp/mcp.hpp"
#include "mcp/mcp_http.hpp"
#include "mcp/mcp_stdio.hpp"
#include "mcp/shim_launch.hpp"

#include <atomic>
#include <variant>

namespace qir::mcp {

inline constexpr rt::Duration STDIO_REQUEST_TIMEOUT = std::chrono::seconds(30);
inline constexpr rt::Duration HTTP_REQUEST_TIMEOUT = std::chrono::seconds(120);
// The SSE handshake (the GET up to its response, the initialize and tools/list replies)
// has no limit of its own in the design; this one keeps a silent server from holding a start.
inline constexpr rt::Duration SSE_HANDSHAKE_TIMEOUT = std::chrono::seconds(30);
inline constexpr rt::Duration SSE_ANNOUNCE_TIMEOUT = std::chrono::seconds(10);

struct StdioConnection {
    shim_launch::Child child;
    int stdin_fd = -1;
    std::unique_ptr<LineReader> stdout_reader;
    rt::Duration request_timeout = STDIO_REQUEST_TIMEOUT;
    std::atomic<std::uint64_t> next_id{1};
    StdioConnection() = default;
    StdioConnection(const StdioConnection&) = delete;
    ~StdioConnection();
};

struct SseConnection {
    std::string base_url;
    std::string endpoint;
    HttpClient client;
    std::unique_ptr<SseStream> stream;
    std::atomic<std::uint64_t> next_id{3};
};

struct HttpConnection {
    std::string endpoint;
    std::optional<std::string> session_id;
    HttpClient client;
    std::atomic<std::uint64_t> next_id{3};
};

class McpConnection {
public:
    std::variant<std::monostate, StdioConnection, SseConnection, HttpConnection> transport;
};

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
// initialize, the error check, initialized: the session id.
Result<std::optional<std::string>> http_initialize(const HttpClient& client, const std::string& endpoint);
// The JSON-RPC reply inside a response body (an event stream or plain JSON).
Result<nlohmann::json> parse_http_reply(std::string_view content_type, std::string_view body);
bool is_session_lost(std::string_view failure);

// The client a connection token asks for: Authorization (and for WordPress-site servers
// "x-qir-authorization"), redirects only within the origin; a default client without one.
Result<HttpClient> build_client(const McpServerConfig& config, bool wordpress_header);
Result<LiveMcpServer> connect_sse(const McpServerConfig& config);
Result<LiveMcpServer> connect_http(const McpServerConfig& config);

// The stdio start: launch policy, process launch and handshake (mcp_launch.cpp).
Result<LiveMcpServer> start_stdio_server(shell::App& app, const McpServerConfig& config);
// initialize, initialized and tools/list over a started stdio connection.
Result<std::pair<std::vector<ToolDefinition>, std::map<std::string, ToolHints>>> stdio_handshake(StdioConnection& connection,
                                                                                                  const std::string& name);

}  // namespace qir::mcp
