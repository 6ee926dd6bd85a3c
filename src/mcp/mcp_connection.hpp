#pragma once
// The three transports' connection state, shared by the client, the stdio launch and the
// HTTP and SSE connects. Used only inside src/mcp/.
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

}  // namespace qir::mcp
