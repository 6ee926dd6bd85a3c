#include "mcp/mcp.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "mcp/mcp_connection.hpp"
#include "mcp/mcp_launch.hpp"
#include "mcp/mcp_remote.hpp"
#include "mcp/mcp_wire.hpp"
#include "mcp/tool_schema.hpp"
#include "mcp/update_hold.hpp"
#include "shell/app.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <csignal>
#include <unistd.h>

namespace qir::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* STILL_RUNNING = "{}. `{}` may still be running and may still complete: check whether it happened before trying again.{}";
constexpr const char* ASKED_TO_CANCEL = " QIR asked the server to cancel it.";
constexpr const char* CANCEL_REASON = "QIR stopped waiting for the reply";
constexpr const char* SSE_CALL_FAILED = "SSE tool call failed";
constexpr const char* SSE_RESULT_PARSE = "SSE tool result parse error";
constexpr const char* HTTP_UNREACHABLE =
    "HTTP tool call failed: {} — the MCP server at {} is unreachable. If it runs inside another app (e.g. Producer Pal inside Ableton Live), "
    "open that app with the device loaded and try again.";
constexpr const char* HTTP_AFTER_RECONNECT = "HTTP tool call failed after reconnect: {}";
constexpr const char* HTTP_MAY_HAVE_RUN = "HTTP tool call failed: {}. `{}` may have run; check before trying again.";

std::string still_running(const std::string& failure, const std::string& tool, std::string_view suffix) {
    return fmt::format(STILL_RUNNING, failure, tool, suffix);
}

long long seconds_of(rt::Duration duration) { return std::chrono::duration_cast<std::chrono::seconds>(duration).count(); }

// Counts a WordPress-site call for exactly as long as it runs, however it ends.
struct WordpressCallMark {
    bool counted;
    explicit WordpressCallMark(bool wordpress) : counted(wordpress) {
        if (counted) ++WORDPRESS_CALLS_IN_FLIGHT;
    }
    ~WordpressCallMark() {
        if (counted) --WORDPRESS_CALLS_IN_FLIGHT;
    }
};

Result<json> exchange_stdio(StdioConnection& stdio, std::uint64_t id, const std::string& tool, const json& message, std::stop_token stop) {
    TRY_VOID(stdio_write(stdio.stdin_fd, message));
    auto reply = stdio_wait_reply(*stdio.stdout_reader, stdio.stdin_fd, id, stdio.request_timeout, stop);
    if (reply) return reply;
    if (!reply.error().starts_with(TIMEOUT_TEXT)) return reply;
    // The server may still finish the work; it is asked to stop, and told why.
    bool cancelled = stdio_send(stdio.stdin_fd, "notifications/cancelled", {{"requestId", id}, {"reason", CANCEL_REASON}}, std::nullopt).has_value();
    return fail(still_running(reply.error(), tool, cancelled ? ASKED_TO_CANCEL : ""));
}

Result<json> exchange_sse(SseConnection& sse, std::uint64_t id, const std::string& tool, const json& message, std::stop_token stop) {
    auto reply = sse_request(sse, message, id, HTTP_REQUEST_TIMEOUT, stop);
    if (reply) return std::move(*reply);
    const SseFailure& failure = reply.error();
    switch (failure.kind) {
        case SseFailure::Kind::Timeout: return fail(still_running(timeout_text(seconds_of(HTTP_REQUEST_TIMEOUT)), tool, ""));
        case SseFailure::Kind::Stopped: return fail(STOPPED_TEXT);
        case SseFailure::Kind::Parse: return fail(fmt::format("{}: {}", SSE_RESULT_PARSE, failure.reason));
        default: return fail(fmt::format("{}: {}", SSE_CALL_FAILED, failure.reason));
    }
}

Result<json> exchange_http(HttpConnection& http, const std::string& tool, const json& message, std::stop_token stop) {
    auto posted = http_post(http.client, http.endpoint, message, http.session_id, stop);
    if (posted) return std::move(posted->first);
    const std::string& error = posted.error();
    if (error == STOPPED_TEXT) return fail(error);
    if (error.starts_with(TIMEOUT_TEXT)) return fail(still_running(error, tool, ""));
    if (!is_session_lost(error)) return fail(fmt::format(HTTP_MAY_HAVE_RUN, error, tool));
    // The session is gone (the server restarted, or dropped it): start a new one and send the
    // same request once more, under the same id.
    auto session = http_initialize(http.client, http.endpoint);
    if (!session) return fail(fmt::format(HTTP_UNREACHABLE, error, http.endpoint));
    http.session_id = *session;
    auto again = http_post(http.client, http.endpoint, message, http.session_id, stop);
    if (again) return std::move(again->first);
    if (again.error() == STOPPED_TEXT) return fail(again.error());
    if (again.error().starts_with(TIMEOUT_TEXT)) return fail(still_running(again.error(), tool, ""));
    return fail(fmt::format(HTTP_AFTER_RECONNECT, again.error()));
}

}  // namespace

std::atomic<std::uint64_t> WORDPRESS_CALLS_IN_FLIGHT{0};

std::shared_ptr<McpState> mcp_state(shell::App& app) { return app.state().try_get<McpState>(); }

std::optional<std::vector<LiveServerView>> live_servers(McpState& state, Wait wait) {
    std::optional<Locked<LiveServers>::Guard> held;
    if (wait == Wait::Yes)
        held.emplace(state.m_servers.lock());
    else if (!(held = state.m_servers.try_lock()))
        return std::nullopt;
    std::vector<LiveServerView> views;
    for (const auto& [id, server] : **held) views.push_back(LiveServerView{id, server->info.name, server->info.tools});
    return views;
}

namespace detail {

void on_live_server(McpState& state, const std::string& id, const std::function<void(LiveMcpServer*)>& f) {
    auto current = [&]() -> std::shared_ptr<LiveServer> {
        auto servers = state.m_servers.lock();
        auto found = servers->find(id);
        return found == servers->end() ? nullptr : found->second;
    };
    for (std::shared_ptr<LiveServer> entry = current(); entry; entry = current()) {
        auto held = entry->m_server.lock();
        // The entry may have been replaced or removed while this waited for a call before it:
        // the call goes to the server that is live now.
        if (current() == entry) return f(&*held);
    }
    f(nullptr);
}

}  // namespace detail

Result<LiveMcpServer> connect_server(shell::App& app, const McpServerConfig& config, std::stop_token stop) {
    Result<LiveMcpServer> server = config.transport == "sse"    ? connect_sse(config)
                                   : config.transport == "http" ? connect_http(config, stop)
                                                                : start_stdio_server(app, config);
    if (server) server->id = config.id;
    return server;
}

Result<McpToolResult> call_tool(LiveMcpServer& server, const std::string& tool, const json& arguments, std::stop_token stop) {
    if (auto hold = security_update_hold()) return fail(*hold);
    WordpressCallMark mark(is_wordpress_site_server(server.id));
    for (const ToolDefinition& listed : server.tools)
        if (listed.name == tool) {
            if (auto refusal = tool_schema::check_listed_arguments(tool, listed.input_schema, arguments)) return fail(*refusal);
            break;
        }
    if (!server.connection) return fail("MCP server is not connected");
    auto& transport = server.connection->transport;
    json message;
    auto make = [&](std::atomic<std::uint64_t>& next_id) {
        std::uint64_t id = next_id.fetch_add(1);
        message = request(id, "tools/call", {{"name", tool}, {"arguments", arguments}});
        return id;
    };
    Result<json> reply = fail("MCP server is not connected");
    if (auto* stdio = std::get_if<StdioConnection>(&transport)) {
        std::uint64_t id = make(stdio->next_id);
        reply = exchange_stdio(*stdio, id, tool, message, stop);
    } else if (auto* sse = std::get_if<SseConnection>(&transport)) {
        std::uint64_t id = make(sse->next_id);
        reply = exchange_sse(*sse, id, tool, message, stop);
        if (reply) reply = check_reply_id(std::move(*reply), id);
    } else if (auto* http = std::get_if<HttpConnection>(&transport)) {
        std::uint64_t id = make(http->next_id);
        reply = exchange_http(*http, tool, message, stop);
        if (reply) reply = check_reply_id(std::move(*reply), id);
    }
    if (!reply) return fail(reply.error());
    return extract_tool_result(*reply);
}

Result<void> stop_server_process(LiveMcpServer& server) {
    if (!server.connection) return {};
    if (auto* stdio = std::get_if<StdioConnection>(&server.connection->transport)) return stdio->child.stop();
    return {};
}

Result<void> stop_removed_server(LiveServer& entry) {
    // Waits for a call that still holds the server: it ends within its own time limit.
    auto held = entry.m_server.lock();
    return stop_server_process(*held);
}

std::shared_ptr<LiveServer> insert_live_server(McpState& state, const std::string& id, LiveMcpServer server) {
    auto entry = std::make_shared<LiveServer>(std::move(server));
    auto servers = state.m_servers.lock();
    std::shared_ptr<LiveServer>& slot = (*servers)[id];
    std::swap(slot, entry);
    return entry;
}

PlacedServer place_live_server(McpState& state, const std::string& id, const LiveServer* decided, LiveMcpServer server) {
    auto entry = std::make_shared<LiveServer>(std::move(server));
    auto servers = state.m_servers.lock();
    std::shared_ptr<LiveServer>& slot = (*servers)[id];
    if (slot.get() != decided && slot && slot->info.fingerprint == entry->info.fingerprint) return {.left_out = std::move(entry), .placed = false};
    std::swap(slot, entry);
    return {.left_out = std::move(entry), .placed = true};
}

std::shared_ptr<LiveServer> remove_live_server(McpState& state, const std::string& id, const LiveServer* only) {
    auto servers = state.m_servers.lock();
    auto found = servers->find(id);
    if (found == servers->end() || (only && found->second.get() != only)) return nullptr;
    std::shared_ptr<LiveServer> removed = std::move(found->second);
    servers->erase(found);
    return removed;
}

std::unique_lock<std::mutex> hold_supervision(McpState& state) { return std::unique_lock(state.m_supervision); }

bool server_is_alive(LiveMcpServer& server) {
    if (!server.connection) return false;
    auto* stdio = std::get_if<StdioConnection>(&server.connection->transport);
    if (!stdio) return true;
    return !stdio->child.poll_exited();
}

std::vector<std::pair<std::string, std::shared_ptr<LiveServer>>> dead_servers(McpState& state) {
    std::vector<std::pair<std::string, std::shared_ptr<LiveServer>>> entries;
    state.with_servers([&](const LiveServers& servers) {
        for (const auto& [id, server] : servers) entries.emplace_back(id, server);
    });
    std::erase_if(entries, [](const auto& entry) {
        auto held = entry.second->m_server.try_lock();
        return !held || server_is_alive(**held);
    });
    return entries;
}

bool kill_children_if_free(McpState& state) {
    std::vector<std::shared_ptr<LiveServer>> entries;
    state.with_servers([&](const LiveServers& servers) {
        for (const auto& [id, server] : servers) entries.push_back(server);
    });
    bool all_free = true;
    for (const std::shared_ptr<LiveServer>& entry : entries) {
        auto held = entry->m_server.try_lock();
        if (!held) {
            all_free = false;
            continue;
        }
        LiveMcpServer& server = **held;
        if (server.connection)
            if (auto* stdio = std::get_if<StdioConnection>(&server.connection->transport)) stdio->child.kill_group();
    }
    return all_free;
}
}  // namespace qir::mcp
