#include "tools/schema_lookup.hpp"

#include "mcp/mcp.hpp"
#include "mcp/mcp_catalog.hpp"
#include "mcp/tool_schema.hpp"
#include "tools/meta_tools.hpp"
#include "tools/tool_policy.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace qir::schema_lookup {

using nlohmann::json;

std::optional<std::string> owning_server(const std::vector<std::pair<std::string, std::vector<std::string>>>& servers, std::string_view filter,
                                         std::string_view tool) {
    for (const auto& [id, tools] : servers) {
        if (!filter.empty() && id != filter) continue;
        if (std::find(tools.begin(), tools.end(), tool) != tools.end()) return id;
    }
    return std::nullopt;
}

std::optional<std::string> validate_tool_call(shell::App& app, const std::string& server_filter, const std::string& tool, const json& arguments) {
    std::shared_ptr<const json> schema;
    if (server_filter.empty() && tool_policy::is_builtin_tool(tool)) {
        schema = meta_tools::builtin_input_schema(tool);
    } else {
        if (auto state = mcp::mcp_state(app)) {
            auto live = mcp::live_servers(*state).value_or(std::vector<mcp::LiveServerView>{});
            std::vector<std::pair<std::string, std::vector<std::string>>> servers;
            for (const auto& server : live) {
                std::vector<std::string> names;
                for (const ToolDefinition& def : server.tools) names.push_back(def.name);
                servers.emplace_back(server.id, std::move(names));
            }
            if (auto owner = owning_server(servers, server_filter, tool)) {
                for (const auto& server : live)
                    if (server.id == *owner)
                        for (const ToolDefinition& def : server.tools)
                            if (def.name == tool) {
                                schema = def.input_schema;
                                break;
                            }
            }
        }
        if (!schema) {
            mcp_catalog::Catalog catalog = mcp_catalog::load(app);
            std::optional<std::string> server = server_filter.empty() ? mcp_catalog::tool_owner(catalog, tool) : std::optional(server_filter);
            if (server)
                if (auto listed = catalog.servers.find(*server); listed != catalog.servers.end())
                    for (const mcp_catalog::CatalogTool& entry : listed->second)
                        if (entry.name == tool) {
                            schema = entry.input_schema;
                            break;
                        }
        }
        if (!schema && server_filter.empty()) schema = meta_tools::builtin_input_schema(tool);
    }
    if (!schema) return std::nullopt;
    std::string fallback = tool_schema::refusal_text(tool, {tool_schema::CHECK_FAILED});
    try {
        return tool_schema::check_arguments(tool, *schema, arguments);
    } catch (...) {
        return fallback;
    }
}

}  // namespace qir::schema_lookup
