// The streamable-HTTP and SSE transports: the POST of one message, the reading and matching of
// replies, the session-loss test, the HTTP initialize and connect, and the SSE connect.
#include "mcp/mcp_remote.hpp"

#include "core/json_depth.hpp"
#include "core/json_member.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "shell/http_exchange.hpp"

#include <nlohmann/json.hpp>

namespace qir::mcp {

using nlohmann::json;

namespace {

constexpr const char* TOKEN_NOT_HTTPS = "'{}' has a connection token but its address isn't https — refusing to send the token unencrypted.";
constexpr const char* TOKEN_INVALID = "Invalid MCP auth token for '{}': {}";
constexpr const char* NOT_DELIVERED = "HTTP MCP request not delivered";
constexpr const char* REQUEST_FAILED = "HTTP MCP request failed: {}";
constexpr const char* BODY_FAILED = "HTTP MCP body read failed: {}";
constexpr const char* ENDPOINT_RETURNED = "HTTP MCP endpoint returned {}: {}";
constexpr const char* NO_RESPONSE_IN_STREAM = "No JSON-RPC response found in event stream";
constexpr const char* RESPONSE_PARSE = "HTTP MCP response parse error: {}";
constexpr const char* HTTP_INIT_FAILED = "HTTP MCP init failed: {}";
constexpr const char* COULD_NOT_REACH =
    "Could not reach MCP server '{}' at {} — {}. If this server runs inside another app (e.g. Producer Pal inside Ableton Live), that app "
    "must be open with the device loaded.";
constexpr const char* REMOTE_STARTED = "MCP server '{}' started ({}) with {} tools";
constexpr const char* SSE_CONNECT_FAILED = "SSE connect failed for '{}': {}";
constexpr const char* SSE_STATUS = "SSE server '{}' returned status {}";
constexpr const char* SSE_NO_ENDPOINT = "SSE server '{}' timed out waiting for endpoint";
constexpr const char* SSE_BODY_READ = "SSE body read error: {}";
constexpr const char* SSE_FOREIGN_ENDPOINT = "SSE server '{}' announced a message endpoint on another address ({}); refusing to use it.";
constexpr const char* SSE_ENDPOINT_NOT_SAFE =
    "SSE server '{}' announced a message endpoint that is neither https nor on this computer ({}); refusing to use it.";
constexpr const char* SSE_INIT_REQUEST = "SSE init request failed: {}";
constexpr const char* SSE_INIT_PARSE = "SSE init response parse error: {}";
constexpr const char* SSE_INIT_FAILED = "SSE server '{}' init failed: {}";
constexpr const char* SSE_LIST_FAILED = "SSE tools/list failed: {}";
constexpr const char* SSE_LIST_PARSE = "SSE tools/list parse error: {}";
constexpr const char* STREAM_CLOSED = "the server closed its event stream";
constexpr const char* ACCEPT = "application/json, text/event-stream";
constexpr std::size_t QUOTED_BODY_CHARS = 200;
// An answer to a server request is small; a server that does not take it at once loses it.
constexpr rt::Duration ANSWER_LIMIT = std::chrono::seconds(30);


std::string strip_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// A data line of an event stream that carries a reply: "data:" then JSON with "result" or "error".
std::optional<json> reply_in_line(std::string_view line) {
    if (line.size() <= 4 || !line.starts_with("data") || line[4] != ':') return std::nullopt;
    std::string_view rest = util::trim_ascii(line.substr(5));
    if (rest.empty() || rest.front() != '{') return std::nullopt;
    json value = json_depth::parse(rest);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    if (!value.contains("result") && !value.contains("error")) return std::nullopt;
    return value;
}

std::optional<json> message_in_line(std::string_view line) {
    if (line.size() <= 4 || !line.starts_with("data") || line[4] != ':') return std::nullopt;
    std::string_view rest = util::trim_ascii(line.substr(5));
    if (rest.empty() || rest.front() != '{') return std::nullopt;
    json value = json_depth::parse(rest);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

std::string error_message(const json& reply, const char* fallback) {
    return json_member::text(reply["error"], "message").value_or(fallback);
}

bool valid_header_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 32 && c != '\t') || c == 127) return false;
    return true;
}

}  // namespace

Result<json> parse_http_reply(std::string_view content_type, std::string_view body) {
    if (content_type.find("text/event-stream") != std::string_view::npos) {
        std::size_t start = 0;
        while (start <= body.size()) {
            std::size_t end = body.find('\n', start);
            std::string_view line = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (auto reply = reply_in_line(line)) return *reply;
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
        return fail(NO_RESPONSE_IN_STREAM);
    }
    auto value = json_depth::parse_checked(body);
    if (!value) return fail(fmt::format(RESPONSE_PARSE, value.error()));
    return value;
}

bool is_session_lost(std::string_view failure) {
    if (failure.starts_with(NOT_DELIVERED) || failure.starts_with("HTTP MCP endpoint returned 404")) return true;
    if (failure.starts_with("HTTP MCP endpoint returned 400")) {
        std::string lower = qir::text::ascii_lower(std::string(failure));
        return lower.find("session") != std::string::npos || lower.find("not initialized") != std::string::npos;
    }
    return false;
}

Result<std::pair<json, std::optional<std::string>>> http_post(const HttpClient& client, const std::string& endpoint, const json& message,
                                                              const std::optional<std::string>& session_id, std::stop_token stop) {
    std::string body = message.dump(-1, ' ', false, json::error_handler_t::replace);
    std::uint64_t awaited = 0;
    if (message.contains("id") && message["id"].is_number_unsigned()) awaited = message["id"].get<std::uint64_t>();
    HttpExchange exchange;
    exchange.url = endpoint;
    exchange.headers = {{"Accept", ACCEPT}};
    if (session_id) exchange.headers.emplace_back("Mcp-Session-Id", *session_id);
    exchange.body = body;

    // An event-stream reply is read as it arrives, so that a server asking something of the
    // client in the middle (a ping) gets its answer and the reply can follow.
    std::string content_type;
    std::optional<json> streamed_reply;
    std::string plain;
    std::string pending;
    bool too_large = false;
    bool stream_text = false;
    exchange.on_headers = [&](long, const std::string& type) { content_type = type; };
    exchange.sink = [&](std::string_view chunk) {
        if (content_type.find("text/event-stream") == std::string::npos) {
            if (plain.size() + chunk.size() > MAX_MESSAGE_BYTES) {
                too_large = true;
                return false;
            }
            plain.append(chunk);
            return true;
        }
        if (!unicode::trim_white_space(chunk).empty()) stream_text = true;
        pending.append(chunk);
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string_view line(pending.data() + start, end - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (auto reply = reply_in_line(line)) {
                streamed_reply = std::move(*reply);
                return false;
            }
            if (auto incoming = message_in_line(line)) {
                Sorted sorted = sort_incoming(*incoming, awaited);
                log_incoming(sorted, *incoming, awaited);
                if (sorted.kind == Incoming::ServerRequest) {
                    HttpExchange answer;
                    answer.url = endpoint;
                    answer.headers = exchange.headers;
                    answer.body = sorted.answer->dump(-1, ' ', false, json::error_handler_t::replace);
                    Deadline limit(ANSWER_LIMIT, stop);
                    (void)http_send(client, answer, limit);  // the server's loss when it fails
                }
            }
        }
        pending.erase(0, start);
        if (pending.size() > MAX_MESSAGE_BYTES) {
            too_large = true;
            return false;
        }
        return true;
    };

    Deadline deadline(HTTP_REQUEST_TIMEOUT, stop);
    auto response = http_send(client, exchange, deadline);
    long long limit_seconds = std::chrono::duration_cast<std::chrono::seconds>(HTTP_REQUEST_TIMEOUT).count();
    if (!response) {
        const HttpFailure& failure = response.error();
        if (failure.kind == HttpFailure::Kind::Stopped) return fail(STOPPED_TEXT);
        if (failure.kind == HttpFailure::Kind::Timeout) return fail(timeout_text(limit_seconds));
        if (failure.reading_body) return fail(fmt::format(BODY_FAILED, failure.reason));
        if (failure.kind == HttpFailure::Kind::Connect) return fail(fmt::format("{}: {}", NOT_DELIVERED, failure.reason));
        return fail(fmt::format(REQUEST_FAILED, failure.reason));
    }
    if (too_large) return fail(fmt::format(BODY_FAILED, fmt::format("the body is larger than {} bytes", MAX_MESSAGE_BYTES)));
    std::optional<std::string> session = response->session_id;
    if (response->status == 202) return std::make_pair(json::object(), session);
    if (response->status < 200 || response->status >= 300)
        return fail(fmt::format(ENDPOINT_RETURNED, shell::http_exchange::status_text_or_unknown(response->status), unicode::first_chars(response->body, QUOTED_BODY_CHARS)));
    if (streamed_reply) return std::make_pair(std::move(*streamed_reply), session);
    bool event_stream = content_type.find("text/event-stream") != std::string::npos;
    std::string text = unicode::lossy_utf8(event_stream ? pending : plain);
    if (event_stream ? !stream_text : unicode::trim_white_space(text).empty()) return std::make_pair(json::object(), session);
    json reply = TRY(parse_http_reply(content_type, text));
    return std::make_pair(std::move(reply), session);
}

Result<std::optional<std::string>> http_initialize(const HttpClient& client, const std::string& endpoint, std::stop_token stop) {
    auto [reply, session] = TRY(http_post(client, endpoint, request(1, "initialize", initialize_params()), std::nullopt, stop));
    if (reply.is_object() && reply.contains("error")) return fail(fmt::format(HTTP_INIT_FAILED, error_message(reply, "unknown error")));
    (void)http_post(client, endpoint, notification("notifications/initialized", json::object()), session, stop);  // outcome ignored
    return session;
}

Result<HttpClient> build_client(const McpServerConfig& config, bool wordpress_header) {
    HttpClient client;
    auto token = config.env.find("MCP_AUTH_TOKEN");
    if (token == config.env.end() || util::trim_ascii(token->second).empty()) return client;
    if (!is_https_or_loopback(config.url)) return fail(fmt::format(TOKEN_NOT_HTTPS, config.name));
    std::string value = "Bearer " + token->second;
    if (!valid_header_value(value)) return fail(fmt::format(TOKEN_INVALID, config.name, "failed to parse header value"));
    client.default_headers.emplace_back("Authorization", value);
    if (wordpress_header) client.default_headers.emplace_back("x-qir-authorization", value);
    // A token never follows a redirect to another origin (nor from https to http).
    client.same_origin_redirects_only = true;
    return client;
}

Result<LiveMcpServer> connect_http(const McpServerConfig& config, std::stop_token stop) {
    HttpClient client = TRY(build_client(config, is_wordpress_site_server(config.id)));
    std::string endpoint = strip_trailing_slashes(config.url);
    auto session = http_initialize(client, endpoint, stop);
    if (!session) return fail(fmt::format(COULD_NOT_REACH, config.name, endpoint, session.error()));
    auto [reply, ignored] = TRY(http_post(client, endpoint, request(2, "tools/list", json::object()), *session, stop));
    auto [tools, hints] = parse_tool_list(reply);
    log::info(LOG_TARGET, REMOTE_STARTED, config.name, "http", tools.size());
    LiveMcpServer server;
    server.connection.reset(new McpConnection());
    HttpConnection& http = server.connection->transport.emplace<HttpConnection>();
    http.endpoint = endpoint;
    http.session_id = *session;
    http.client = std::move(client);
    server.tools = std::move(tools);
    server.annotations = std::move(hints);
    server.name = config.name;
    server.fingerprint = config.fingerprint;
    return server;
}

void sse_post_ignored(SseConnection& connection, const json& message) {
    HttpExchange exchange;
    exchange.url = connection.endpoint;
    exchange.body = message.dump(-1, ' ', false, json::error_handler_t::replace);
    Deadline limit(ANSWER_LIMIT);
    (void)http_send(connection.client, exchange, limit);  // a notice nobody answers: the server's loss when it fails
}

std::expected<json, SseFailure> sse_request(SseConnection& connection, const json& message, std::uint64_t id, rt::Duration limit,
                                            std::stop_token stop) {
    Deadline deadline(limit, stop);
    HttpExchange exchange;
    exchange.url = connection.endpoint;
    exchange.body = message.dump(-1, ' ', false, json::error_handler_t::replace);
    auto response = http_send(connection.client, exchange, deadline);
    if (!response) {
        const HttpFailure& failure = response.error();
        if (failure.kind == HttpFailure::Kind::Stopped) return std::unexpected(SseFailure{SseFailure::Kind::Stopped, STOPPED_TEXT});
        if (failure.kind == HttpFailure::Kind::Timeout) return std::unexpected(SseFailure{SseFailure::Kind::Timeout, failure.reason});
        return std::unexpected(SseFailure{failure.reading_body ? SseFailure::Kind::Parse : SseFailure::Kind::Send, failure.reason});
    }
    // Standard servers accept the message (202) and answer on the event stream; a reply in
    // the response body is read as well.
    if (response->status != 202 && !unicode::trim_white_space(response->body).empty()) {
        auto value = json_depth::parse_checked(response->body);
        if (!value) return std::unexpected(SseFailure{SseFailure::Kind::Parse, std::move(value.error())});
        return std::move(*value);
    }
    if (!connection.stream) return std::unexpected(SseFailure{SseFailure::Kind::StreamEnded, STREAM_CLOSED});
    while (true) {
        auto [next, incoming] = connection.stream->next(deadline);
        switch (next) {
            case SseStream::Next::Ended: return std::unexpected(SseFailure{SseFailure::Kind::StreamEnded, STREAM_CLOSED});
            case SseStream::Next::Expired: return std::unexpected(SseFailure{SseFailure::Kind::Timeout, "no reply in time"});
            case SseStream::Next::Stopped: return std::unexpected(SseFailure{SseFailure::Kind::Stopped, STOPPED_TEXT});
            case SseStream::Next::Message: break;
        }
        Sorted sorted = sort_incoming(*incoming, id);
        log_incoming(sorted, *incoming, id);
        if (sorted.kind == Incoming::ServerRequest) sse_post_ignored(connection, *sorted.answer);
        if (sorted.kind == Incoming::Reply) return std::move(*incoming);
    }
}

Result<LiveMcpServer> connect_sse(const McpServerConfig& config) {
    HttpClient client = TRY(build_client(config, false));
    std::string base = strip_trailing_slashes(config.url);
    std::string stream_url = base + "/sse";
    auto opened = SseStream::open(client, stream_url, SSE_HANDSHAKE_TIMEOUT, SSE_ANNOUNCE_TIMEOUT);
    if (!opened) {
        const HttpFailure& failure = opened.error();
        if (failure.status != 0) return fail(fmt::format(SSE_STATUS, config.name, shell::http_exchange::status_text_or_unknown(failure.status)));
        if (failure.reading_body && failure.kind == HttpFailure::Kind::Timeout) return fail(fmt::format(SSE_NO_ENDPOINT, config.name));
        if (failure.reading_body) return fail(fmt::format(SSE_BODY_READ, failure.reason));
        return fail(fmt::format(SSE_CONNECT_FAILED, config.name, failure.reason));
    }
    LiveMcpServer server;
    server.connection.reset(new McpConnection());
    SseConnection& sse = server.connection->transport.emplace<SseConnection>();
    sse.base_url = base;
    sse.client = client;
    sse.stream = std::move(opened->stream);
    if (opened->endpoint_data) {
        // The endpoint is resolved against the stream's own address and must stay on it.
        auto endpoint = resolve_url(stream_url, *opened->endpoint_data);
        if (!endpoint || url_origin(*endpoint) != url_origin(stream_url))
            return fail(fmt::format(SSE_FOREIGN_ENDPOINT, config.name, *opened->endpoint_data));
        if (!is_https_or_loopback(*endpoint)) return fail(fmt::format(SSE_ENDPOINT_NOT_SAFE, config.name, *endpoint));
        sse.endpoint = *endpoint;
    } else {
        sse.endpoint = base + "/messages";
        if (!is_https_or_loopback(sse.endpoint)) return fail(fmt::format(SSE_ENDPOINT_NOT_SAFE, config.name, sse.endpoint));
    }

    auto handshake_text = [](const SseFailure& failure, const char* send, const char* parse) {
        switch (failure.kind) {
            case SseFailure::Kind::Parse: return fmt::format(fmt::runtime(parse), failure.reason);
            case SseFailure::Kind::Timeout:
                return fmt::format(fmt::runtime(send), fmt::format("no reply in {}s", std::chrono::duration_cast<std::chrono::seconds>(SSE_HANDSHAKE_TIMEOUT).count()));
            default: return fmt::format(fmt::runtime(send), failure.reason);
        }
    };
    auto init = sse_request(sse, request(1, "initialize", initialize_params()), 1, SSE_HANDSHAKE_TIMEOUT, {});
    if (!init) return fail(handshake_text(init.error(), SSE_INIT_REQUEST, SSE_INIT_PARSE));
    if (init->is_object() && init->contains("error"))
        return fail(fmt::format(SSE_INIT_FAILED, config.name, error_message(*init, "Unknown initialization error")));
    sse_post_ignored(sse, notification("notifications/initialized", json::object()));
    auto listed = sse_request(sse, request(2, "tools/list", json::object()), 2, SSE_HANDSHAKE_TIMEOUT, {});
    if (!listed) return fail(handshake_text(listed.error(), SSE_LIST_FAILED, SSE_LIST_PARSE));
    auto [tools, hints] = parse_tool_list(*listed);
    log::info(LOG_TARGET, REMOTE_STARTED, config.name, "sse", tools.size());
    server.tools = std::move(tools);
    server.annotations = std::move(hints);
    server.name = config.name;
    server.fingerprint = config.fingerprint;
    return server;
}

}  // namespace qir::mcp
