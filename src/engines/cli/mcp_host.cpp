#include "engines/cli/mcp_host.hpp"

#include "core/json_depth.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "engines/tool_calls/catalog_runner.hpp"
#include "engines/tool_calls/cloud_llm_approval.hpp"
#include "engines/tool_calls/cloud_llm_exec.hpp"
#include "engines/tool_calls/cloud_llm_pipeline.hpp"
#include "engines/tool_calls/denials.hpp"
#include "mcp/mcp_catalog.hpp"
#include "shell/app.hpp"
#include "tools/approval_gate.hpp"
#include "tools/gateway_tools.hpp"
#include "tools/meta_tools.hpp"
#include "tools/schema_lookup.hpp"
#include "tools/tool_list.hpp"
#include "turns/chat_turn.hpp"
#include "turns/run_scope.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cctype>

namespace qir::mcp_host {
namespace {

using nlohmann::json;

constexpr std::string_view LOG = "qir_desktop_lib::mcp_host";

}  // namespace

std::shared_ptr<GatewayInfo> gateway_info(shell::App& app) { return app.state().try_get<GatewayInfo>(); }

// ---- the listener's rules ----

namespace {

constexpr std::string_view BAD_HOST = R"({"error":"bad host"})";
constexpr std::string_view UNAUTHORIZED = R"({"error":"unauthorized"})";
constexpr std::string_view NOT_FOUND_BODY = R"({"error":"not found"})";
constexpr std::string_view POST_ONLY = R"({"error":"POST only"})";

// The words of the request line, white space between them.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
        std::size_t end = at;
        while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
        if (end > at) words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

std::string_view without_query(std::string_view path) { return path.substr(0, path.find('?')); }

}  // namespace

bool is_refused_port(std::uint16_t port) { return port >= 8000 && port <= 8999; }

std::uint64_t parse_content_length(std::string_view value) {
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return 0;
    std::uint64_t number = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return 0;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (number > (UINT64_MAX - digit) / 10) return 0;
        number = number * 10 + digit;
    }
    return number;
}

std::optional<std::string> bearer_token(std::string_view value) {
    if (value.size() <= 6 || !(value.starts_with("Bearer ") || value.starts_with("bearer "))) return std::nullopt;
    return std::string(util::trim_ascii(value.substr(7)));
}

bool host_allowed(std::string_view host) {
    std::size_t colon = host.rfind(':');
    std::string_view name = colon == std::string_view::npos ? host : host.substr(0, colon);
    while (name.starts_with('[')) name.remove_prefix(1);
    while (name.ends_with(']')) name.remove_suffix(1);
    return name == "::1" || name == "127.0.0.1" || name == "localhost";
}

bool loopback_peer(std::string_view address) {
    if (address == "::1") return true;
    // IPv4 (or IPv4 mapped into IPv6): the first byte is 127.
    if (address.starts_with("::ffff:")) address.remove_prefix(7);
    return address.starts_with("127.") && address.find(':') == std::string_view::npos;
}

GatewayRequest parse_gateway_head(std::string_view head) {
    GatewayRequest request;
    std::string text = unicode::lossy_utf8(head);
    std::string_view rest = text;
    bool first = true;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (first) {
            first = false;
            auto words = words_of(line);
            if (words.size() > 0) request.method = std::string(words[0]);
            if (words.size() > 1) request.path = std::string(words[1]);
            continue;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name = qir::text::ascii_lower(std::string(util::trim_ascii(line.substr(0, colon))));
        std::string_view value = util::trim_ascii(line.substr(colon + 1));
        // A header that comes again replaces the earlier one.
        if (name == "authorization") request.bearer = bearer_token(value);
        else if (name == "content-length") request.content_length = parse_content_length(value);
        else if (name == "host") request.host = std::string(value);
    }
    return request;
}

std::optional<GatewayReply> check_gateway_request(const GatewayRequest& request, std::string_view token) {
    if (request.host && !host_allowed(*request.host)) return GatewayReply{"403 Forbidden", std::string(BAD_HOST), std::nullopt};
    std::string_view path = without_query(request.path);
    std::optional<std::string_view> path_token;
    if (path.size() >= 5 && path.starts_with("/mcp/")) path_token = path.substr(5);
    bool authorised = (request.bearer && util::same_secret(*request.bearer, token)) ||
                      (path_token && !path_token->empty() && util::same_secret(*path_token, token));
    if (!authorised) return GatewayReply{"401 Unauthorized", std::string(UNAUTHORIZED), std::nullopt};
    if (path != "/mcp" && !path.starts_with("/mcp/")) return GatewayReply{"404 Not Found", std::string(NOT_FOUND_BODY), std::nullopt};
    if (request.method == "DELETE") return GatewayReply{"200 OK", "{}", std::nullopt};
    if (request.method != "POST") return GatewayReply{"405 Method Not Allowed", std::string(POST_ONLY), std::nullopt};
    return std::nullopt;
}

std::string http_reply_text(const GatewayReply& reply) {
    std::string text = fmt::format("HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n", reply.status, reply.body.size());
    if (reply.session_id) text += fmt::format("Mcp-Session-Id: {}\r\n", *reply.session_id);
    text += "Connection: close\r\n\r\n";
    text += reply.body;
    return text;
}

// ---- the methods ----

namespace {

constexpr const char* NO_CATALOG_ENTRY =
    "[mcp-host] core integration '{}' has no catalog entry — its tools will not be advertised to CLI engines. Is it enabled in "
    "Settings → MCP Servers?";
constexpr const char* CLI_APPROVAL_REASON = "Requested by a CLI engine via the QIR gateway: {}";
constexpr std::string_view UNATTENDED_NOTE =
    ". An unattended run (automation or spend monitor) is in progress; this request may come from it rather than from your chat.";
constexpr const char* NOT_AVAILABLE_TO_ENGINE = "Tool '{}' is not available to this engine. Call {} to see what is.";
constexpr const char* EXECUTOR_LACKS = "Tool '{}' is not available.";
constexpr std::array<std::string_view, 2> CORE_INTEGRATIONS{"system-automation", "web-search"};

json text_result(std::string text, bool is_error) {
    return json{{"content", json::array({json{{"type", "text"}, {"text", std::move(text)}}})}, {"isError", is_error}};
}

GatewayReply rpc_reply(const json& id, std::string_view member, json value) {
    json reply = {{"jsonrpc", "2.0"}, {"id", id}};
    reply[std::string(member)] = std::move(value);
    return {"200 OK", reply.dump(-1, ' ', false, json::error_handler_t::replace), std::nullopt};
}

GatewayReply rpc_error(const json& id, int code, std::string message) {
    return rpc_reply(id, "error", json{{"code", code}, {"message", std::move(message)}});
}

bool is_meta_tool(std::string_view name) { return name == meta_tools::FIND_TOOLS || name == meta_tools::RUN_TOOL || name == meta_tools::READ_TOOL; }

json runner_call(shell::App& app, const json& input, bool read_only, const std::optional<std::string>& conversation) {
    std::optional<denials::DeniedTool> denied;
    auto result = catalog_runner::tool_runner(app, catalog_runner::RunnerRequest{&input, read_only, std::string(GATEWAY_ORIGIN), &denied});
    if (denied) return text_result(deny_gateway_call(app, *denied, conversation), true);
    if (!result) return text_result(result.error(), true);
    return text_result(std::move(*result), false);
}

json find_tools_call(shell::App& app, const json& arguments) {
    cloud_llm::RecallArgs args = cloud_llm::recall_args(arguments);
    std::set<std::string> restricted = catalog_runner::restricted_google_server_ids(app);
    std::string found = mcp_catalog::find_tools(app, args.query, args.limit, [&](std::string_view id) { return restricted.contains(std::string(id)); });
    return text_result(std::move(found), false);
}

json table_tool_call(shell::App& app, const std::string& tool, const json& arguments, const std::optional<std::string>& conversation) {
    const std::string origin(GATEWAY_ORIGIN);
    if (auto refused = schema_lookup::validate_tool_call(app, "", tool, arguments)) return text_result(*refused, true);
    bool unattended = tool == "qir_background_task" && run_scope::is_unattended_origin(origin);
    if (cloud_llm::builtin_call_needs_approval(tool, origin)) {
        std::string reason = fmt::format(CLI_APPROVAL_REASON, tool);
        if (unattended) reason += UNATTENDED_NOTE;
        cloud_llm::ApprovalOutcome outcome =
            cloud_llm::run_tool_approval(app, origin, "", tool, arguments, reason, cloud_llm::GATEWAY_APPROVAL_EXPIRY_SECS);
        if (outcome.kind == cloud_llm::ApprovalOutcome::Kind::Executed) return text_result(outcome.text, outcome.is_error);
        if (auto code = cloud_llm::approval_outcome_code(outcome))
            return text_result(deny_gateway_call(app, denials::tool_label(tool, *code), conversation), true);
    }
    cloud_llm::ToolRun run;
    approval_gate::scope_origin(unattended, [&] { run = cloud_llm::execute_tool(app, tool, arguments, origin); });
    switch (run.kind) {
        case cloud_llm::ToolRun::Kind::Done: return text_result(std::move(run.text), false);
        case cloud_llm::ToolRun::Kind::Failed: return text_result(fmt::format("Error: {}", run.text), true);
        case cloud_llm::ToolRun::Kind::NotHandled: break;
    }
    return text_result(fmt::format(EXECUTOR_LACKS, tool), true);
}

json tools_call(shell::App& app, const json& message) {
    json params = message.is_object() && message.contains("params") ? message["params"] : json();
    std::string name;
    json arguments = json::object();
    if (params.is_object()) {
        if (auto named = params.find("name"); named != params.end() && named->is_string()) name = named->get<std::string>();
        if (auto given = params.find("arguments"); given != params.end()) arguments = *given;
    }
    // Which conversation the call serves, as the approval queue ties its request.
    const std::optional<std::string> conversation = chat_turn::gateway_conversation();
    if (is_meta_tool(name)) {
        if (auto refused = schema_lookup::validate_tool_call(app, "", name, arguments)) return text_result(*refused, true);
        if (name == meta_tools::FIND_TOOLS) return find_tools_call(app, arguments);
        return runner_call(app, arguments, name == meta_tools::READ_TOOL, conversation);
    }
    if (is_gateway_table_tool(name)) return table_tool_call(app, name, arguments, conversation);
    if (mcp_catalog::tool_owner(mcp_catalog::load(app), name))
        return runner_call(app, json{{"tool", name}, {"arguments", arguments}}, false, conversation);
    return text_result(fmt::format(NOT_AVAILABLE_TO_ENGINE, name, meta_tools::FIND_TOOLS), true);
}

json tools_list(shell::App& app) {
    json tools = tools_to_mcp_json(gateway_table_tools(tool_list::pipeline_tools_available()));
    for (json& tool : core_integration_tools(app)) tools.push_back(std::move(tool));
    for (json& tool : meta_tools::gateway_meta_tools(app)) tools.push_back(std::move(tool));
    return json{{"tools", std::move(tools)}};
}

}  // namespace

std::vector<ToolDefinition> gateway_table_tools(bool with_pipeline) {
    std::vector<ToolDefinition> tools;
    const auto& rows = gateway_tools::table();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0 && (!rows[i].via_gateway || (rows[i].pipeline && !with_pipeline))) continue;
        tools.push_back(rows[i].definition());
    }
    return tools;
}

json tools_to_mcp_json(const std::vector<ToolDefinition>& tools) {
    json list = json::array();
    for (const ToolDefinition& tool : tools)
        list.push_back(json{{"name", tool.name},
                            {"description", tool.description},
                            {"inputSchema", tool.input_schema ? *tool.input_schema : json()},
                            {"annotations", meta_tools::tool_annotations(tool.name)}});
    return list;
}

json core_integration_tools(shell::App& app) {
    std::set<std::string> restricted = catalog_runner::restricted_google_server_ids(app);
    mcp_catalog::Catalog catalog = mcp_catalog::load(app);
    json list = json::array();
    for (std::string_view id : CORE_INTEGRATIONS) {
        if (restricted.contains(std::string(id))) continue;
        auto entry = catalog.servers.find(std::string(id));
        if (entry == catalog.servers.end()) {
            log::warn(LOG, NO_CATALOG_ENTRY, id);
            continue;
        }
        for (const mcp_catalog::CatalogTool& tool : entry->second)
            list.push_back(json{{"name", tool.name},
                                {"description", tool.description},
                                {"inputSchema", tool.input_schema ? *tool.input_schema : json()},
                                {"annotations", meta_tools::tool_annotations(tool.name)}});
    }
    return list;
}

bool is_gateway_table_tool(std::string_view name) {
    const gateway_tools::GatewayTool* row = gateway_tools::find_row(name);
    return row && row->via_gateway;
}

GatewayReply serve_gateway_message(shell::App& app, std::string_view body) {
    auto parsed = json_depth::parse_checked(body);
    if (!parsed) return rpc_error(nullptr, -32700, fmt::format("parse error: {}", parsed.error()));
    json message = std::move(*parsed);
    std::string method;
    std::optional<json> id;
    if (message.is_object()) {
        if (auto named = message.find("method"); named != message.end() && named->is_string()) method = named->get<std::string>();
        if (auto given = message.find("id"); given != message.end()) id = *given;
    }
    if (!id || method.starts_with("notifications/")) return GatewayReply{"202 Accepted", "{}", std::nullopt};
    if (method == "ping") return rpc_reply(*id, "result", json::object());
    if (method == "initialize") {
        GatewayReply reply = rpc_reply(*id, "result",
                                       json{{"protocolVersion", GATEWAY_PROTOCOL_VERSION},
                                            {"capabilities", {{"tools", json::object()}}},
                                            {"serverInfo", {{"name", "qir-gateway"}, {"version", GATEWAY_SERVER_VERSION}}}});
        reply.session_id = util::uuid_v4();
        return reply;
    }
    if (method == "tools/list") return rpc_reply(*id, "result", tools_list(app));
    if (method == "tools/call") return rpc_reply(*id, "result", tools_call(app, message));
    return rpc_error(*id, -32601, fmt::format("method not found: {}", method));
}

std::string deny_gateway_call(shell::App& app, const denials::DeniedTool& denied, const std::optional<std::string>& conversation_id) {
    approval_gate::set_gateway_denial(approval_gate::GatewayDenial{denied.label, denied.reason, conversation_id});
    approval_gate::withdraw_for_run(app, std::string(GATEWAY_ORIGIN));
    return denials::approval_denied_text(denied);
}

}  // namespace qir::mcp_host
