#include "mcp/mcp.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/util.hpp"
#include "mcp/mcp_connection.hpp"
#include "mcp/mcp_wire.hpp"
#include "mcp/tool_schema.hpp"
#include "mcp/update_hold.hpp"
#include "protection/fs_scope.hpp"
#include "shell/app.hpp"
#include "storage/workspace_list.hpp"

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

constexpr std::array<std::string_view, 6> SECRET_NAME_MARKERS{"secret", "token", "key", "password", "credential", "auth"};
constexpr std::size_t MIN_SECRET_BYTES = 8;
constexpr std::string_view MASK = "***";

// The vendors' published token prefixes, in the order they are searched.
constexpr std::array<std::string_view, 8> TOKEN_PREFIXES{
    "ghp_",         // GitHub personal access token (classic)
    "gho_",         // GitHub OAuth access token
    "github_pat_",  // GitHub fine-grained personal access token
    "xoxb-",        // Slack bot token
    "xoxp-",        // Slack user token
    "sk-",          // OpenAI and Anthropic secret keys
    "ya29.",        // Google OAuth access token
    "GOCSPX-",      // Google OAuth client secret
};

bool token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

Hint hint_of(const json& annotations, const char* key) {
    if (!annotations.is_object()) return Hint::Unknown;
    auto it = annotations.find(key);
    if (it == annotations.end() || !it->is_boolean()) return Hint::Unknown;
    return it->get<bool>() ? Hint::True : Hint::False;
}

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

void ConnectionDeleter::operator()(McpConnection* connection) const { delete connection; }

StdioConnection::~StdioConnection() {
    if (stdin_fd >= 0) ::close(stdin_fd);
}

TransportKind LiveMcpServer::transport() const {
    if (connection && std::holds_alternative<SseConnection>(connection->transport)) return TransportKind::Sse;
    if (connection && std::holds_alternative<HttpConnection>(connection->transport)) return TransportKind::Http;
    return TransportKind::Stdio;
}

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

bool is_wordpress_site_server(std::string_view id) { return id == "wordpress-site" || id.starts_with("wordpress-site@"); }

bool is_https_or_loopback(std::string_view url) {
    auto parts = url_scheme_host(std::string(url));
    if (!parts) return false;
    if (parts->first == "https") return true;
    return parts->first == "http" && (parts->second == "localhost" || parts->second == "127.0.0.1" || parts->second == "::1");
}

std::pair<std::vector<ToolDefinition>, std::map<std::string, ToolHints>> parse_tool_list(const json& reply) {
    std::pair<std::vector<ToolDefinition>, std::map<std::string, ToolHints>> out;
    if (!reply.is_object()) return out;
    auto result = reply.find("result");
    if (result == reply.end() || !result->is_object()) return out;
    auto tools = result->find("tools");
    if (tools == result->end() || !tools->is_array()) return out;
    for (const json& element : *tools) {
        ToolDefinition tool;
        json annotations;
        if (element.is_object()) {
            if (auto name = element.find("name"); name != element.end() && name->is_string()) tool.name = name->get<std::string>();
            if (auto text = element.find("description"); text != element.end() && text->is_string()) tool.description = text->get<std::string>();
            if (auto found = element.find("annotations"); found != element.end()) annotations = *found;
            auto schema = element.find("inputSchema");
            tool.input_schema = std::make_shared<const json>(schema == element.end() ? json() : *schema);
        } else {
            tool.input_schema = std::make_shared<const json>();
        }
        out.second[tool.name] = ToolHints{hint_of(annotations, "readOnlyHint"), hint_of(annotations, "destructiveHint")};
        out.first.push_back(std::move(tool));
    }
    return out;
}

McpToolResult extract_tool_result(const json& reply) {
    McpToolResult result;
    if (reply.is_object() && reply.contains("error")) {
        const json& error = reply["error"];
        std::string message = "Tool call failed";
        if (error.is_object())
            if (auto text = error.find("message"); text != error.end() && text->is_string()) message = text->get<std::string>();
        result.content.push_back({"text", fmt::format("Error: {}", message)});
        result.is_error = true;
        return result;
    }
    json value = reply.is_object() && reply.contains("result") ? reply["result"] : json();
    if (value.is_object())
        if (auto flag = value.find("isError"); flag != value.end() && flag->is_boolean() && flag->get<bool>()) result.is_error = true;
    if (value.is_object())
        if (auto content = value.find("content"); content != value.end() && content->is_array()) {
            for (const json& element : *content) {
                McpContent item{"text", std::nullopt};
                if (element.is_object()) {
                    if (auto type = element.find("type"); type != element.end() && type->is_string()) item.type = type->get<std::string>();
                    if (auto text = element.find("text"); text != element.end() && text->is_string()) item.text = text->get<std::string>();
                }
                result.content.push_back(std::move(item));
            }
            return result;
        }
    result.content.push_back({"text", value.dump(-1, ' ', false, json::error_handler_t::replace)});
    return result;
}

Result<LiveMcpServer> connect_server(shell::App& app, const McpServerConfig& config) {
    Result<LiveMcpServer> server = config.transport == "sse"    ? connect_sse(config)
                                   : config.transport == "http" ? connect_http(config)
                                                                : start_stdio_server(app, config);
    if (server) server->id = config.id;
    return server;
}

Result<McpToolResult> call_tool(LiveMcpServer& server, const std::string& tool, const json& arguments, std::stop_token stop) {
    if (auto hold = security_update_hold()) return fail(*hold);
    WordpressCallMark mark(is_wordpress_site_server(server.id));
    for (const ToolDefinition& listed : server.tools)
        if (listed.name == tool) {
            if (auto refusal = tool_schema::check_arguments(tool, listed.input_schema ? *listed.input_schema : json(), arguments)) return fail(*refusal);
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

void stop_server_process(LiveMcpServer& server) {
    if (!server.connection) return;
    if (auto* stdio = std::get_if<StdioConnection>(&server.connection->transport)) stdio->child.stop();
}

std::shared_ptr<LiveServer> insert_live_server(McpState& state, const std::string& id, LiveMcpServer server) {
    auto entry = std::make_shared<LiveServer>(std::move(server));
    auto servers = state.m_servers.lock();
    std::shared_ptr<LiveServer>& slot = (*servers)[id];
    std::swap(slot, entry);
    return entry;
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

std::vector<std::string> filesystem_roots(shell::App& app) { return filesystem_roots_from(fs_scope::allowed_roots(app), util::home_dir()); }

std::vector<std::string> filesystem_roots_from(const std::vector<std::string>& allowed_roots, const std::optional<fs::path>& home) {
    std::vector<std::string> roots;
    for (const std::string& root : allowed_roots)
        if (!workspace_list::is_root_or_home_ancestor(root, home)) roots.push_back(root);
    return roots;
}


std::string redact_secrets(std::string_view text, const std::map<std::string, std::string>& secrets) {
    std::string out(text);
    for (const auto& [name, value] : secrets) {
        const std::string lower = qir::text::ascii_lower(name);
        bool secret_name = false;
        for (std::string_view marker : SECRET_NAME_MARKERS)
            if (lower.find(marker) != std::string::npos) secret_name = true;
        if (!secret_name) continue;
        std::string_view trimmed = util::trim_ascii(value);
        if (trimmed.size() >= MIN_SECRET_BYTES) out = qir::text::replace_all(out, trimmed, MASK);
    }
    for (std::string_view prefix : TOKEN_PREFIXES) {
        std::size_t scan = 0;
        for (std::size_t at; (at = out.find(prefix, scan)) != std::string::npos;) {
            std::size_t end = at + prefix.size();
            while (end < out.size() && token_char(out[end])) ++end;
            if (end == at + prefix.size()) {
                scan = end;
                continue;
            }
            out.replace(at, end - at, MASK);
            scan = at + MASK.size();
        }
    }
    return out;
}

}  // namespace qir::mcp
