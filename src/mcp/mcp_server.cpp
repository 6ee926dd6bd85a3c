#include "mcp/mcp_server.hpp"

#include "core/util.hpp"
#include "mcp/mcp_connection.hpp"
#include "mcp/mcp_http.hpp"
#include "protection/fs_scope.hpp"
#include "storage/workspace_list.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qir::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

Hint hint_of(const json& annotations, const char* key) {
    if (!annotations.is_object()) return Hint::Unknown;
    auto it = annotations.find(key);
    if (it == annotations.end() || !it->is_boolean()) return Hint::Unknown;
    return it->get<bool>() ? Hint::True : Hint::False;
}

}  // namespace

void ConnectionDeleter::operator()(McpConnection* connection) const { delete connection; }

TransportKind LiveMcpServer::transport() const {
    if (connection && std::holds_alternative<SseConnection>(connection->transport)) return TransportKind::Sse;
    if (connection && std::holds_alternative<HttpConnection>(connection->transport)) return TransportKind::Http;
    return TransportKind::Stdio;
}

std::string config_fingerprint(const std::string& transport, const std::string& command, const std::vector<std::string>& args,
                               const std::string& url, const std::map<std::string, std::string>& env) {
    json document = {{"args", args}, {"command", command}, {"env", env}, {"transport", transport}, {"url", url}};
    return util::sha256_hex(document.dump(-1, ' ', false, json::error_handler_t::replace));
}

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

std::vector<std::string> filesystem_roots(shell::App& app) { return filesystem_roots_from(fs_scope::allowed_roots(app), util::home_dir()); }

std::vector<std::string> filesystem_roots_from(const std::vector<std::string>& allowed_roots, const std::optional<fs::path>& home) {
    std::vector<std::string> roots;
    for (const std::string& root : allowed_roots)
        if (!workspace_list::is_root_or_home_ancestor(root, home)) roots.push_back(root);
    return roots;
}


}  // namespace qir::mcp
