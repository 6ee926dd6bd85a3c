#pragma once
// HTTP for the MCP transports: one exchange with a time limit on the process clock and a cap
// on what is read, redirects under the client's rule, and the long-lived event stream of an
// SSE server. Whatever carries a connection token follows no redirect to another origin.
#include "core/result.hpp"
#include "mcp/mcp_wire.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qir::mcp {

inline constexpr int MAX_REDIRECTS = 10;

struct HttpClient {
    std::vector<std::pair<std::string, std::string>> default_headers;
    // Set for every client that carries a token: a redirect is followed only to the same
    // scheme, host and port (default ports count).
    bool same_origin_redirects_only = false;
    // When set, it alone decides each redirect: none follows it, a text ends the exchange
    // with that failure. `visited` counts the URLs requested so far, the first included.
    std::function<std::optional<std::string>(std::size_t visited, const std::string& target)> redirect_rule;
};

struct HttpResponse {
    long status = 0;
    std::string content_type;               // empty when absent or not plain ASCII
    std::optional<std::string> session_id;  // "mcp-session-id" when plain ASCII
    std::string body;                       // lossy UTF-8; empty when a sink took it
};

struct HttpFailure {
    enum class Kind { Timeout, Connect, Stopped, Other } kind = Kind::Other;
    bool reading_body = false;  // the response had begun
    std::string reason;
    long status = 0;            // SseStream::open: a response outside 2xx
};

struct HttpExchange {
    std::string method = "POST";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;  // sent as application/json
    // Called once with the status of the response that is kept (after redirects).
    std::function<void(long status, const std::string& content_type)> on_headers;
    // When set, a 2xx body goes here instead of into HttpResponse::body; false stops reading
    // (the exchange still succeeds).
    std::function<bool(std::string_view chunk)> sink;
};

std::expected<HttpResponse, HttpFailure> http_send(const HttpClient& client, const HttpExchange& exchange, const Deadline& deadline);

// Scheme, host and port (with the scheme's default) of an absolute URL, or none.
std::optional<std::string> url_origin(const std::string& url);
// `reference` resolved against `base` (an absolute URL), or none.
std::optional<std::string> resolve_url(const std::string& base, const std::string& reference);
// Scheme and host of an absolute URL (lower case, the host without brackets), or none.
std::optional<std::pair<std::string, std::string>> url_scheme_host(const std::string& url);

// The event stream of an SSE server, read on a thread of its own for the life of the
// connection: the endpoint it announces and every "message" event it carries.
class SseStream {
public:
    struct Opened {
        std::unique_ptr<SseStream> stream;
        std::optional<std::string> endpoint_data;  // the first qualifying "data: " text
    };
    // GETs `url`; answers once the endpoint is announced, the stream ended without one, or
    // `announce_limit` passed after the response arrived. Failures carry the kinds above:
    // a send failure, a status outside 2xx (kind Other with `status` set), a
    // time-out waiting for the announcement (Timeout), a read failure (reading_body).
    static std::expected<Opened, HttpFailure> open(const HttpClient& client, const std::string& url, rt::Duration connect_limit,
                                                   rt::Duration announce_limit);
    ~SseStream();

    // The next message event's JSON, or none when the stream ended or the wait ended.
    enum class Next { Message, Ended, Expired, Stopped };
    std::pair<Next, std::shared_ptr<nlohmann::json>> next(const Deadline& deadline);
    bool ended() const;

    struct Shared;

private:
    SseStream() = default;
    std::shared_ptr<Shared> m_shared;
};

}  // namespace qir::mcp
