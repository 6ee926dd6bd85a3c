#include "tools/meta_tools.hpp"

#include "core/text.hpp"
#include "mcp/mcp_catalog.hpp"
#include "tools/builtin_catalog.hpp"
#include "tools/tool_policy.hpp"

#include <nlohmann/json.hpp>

namespace qir::meta_tools {
namespace {

using nlohmann::json;

}  // namespace

json meta_tool_list(std::size_t count, std::string_view integrations) {
    json tools = *builtin_catalog::data().meta_tools;
    for (json& tool : tools) {
        std::string description = tool["description"].get<std::string>();
        description = qir::text::replace_all(description, "{count}", std::to_string(count));
        description = qir::text::replace_all(description, "{integrations}", integrations);
        tool["description"] = std::move(description);
        if (!tool.contains("annotations")) tool["annotations"] = tool_annotations(tool["name"].get<std::string>());
    }
    return tools;
}

json gateway_meta_tools(shell::App& app) {
    mcp_catalog::Catalog catalog = mcp_catalog::load(app);
    std::string integrations;
    for (const auto& [id, tools] : catalog.servers) integrations += (integrations.empty() ? " Installed integrations: " : ", ") + id;
    if (!integrations.empty()) integrations += ".";
    return meta_tool_list(mcp_catalog::tool_count(catalog), integrations);
}

json tool_annotations(std::string_view tool) {
    bool asks = tool_policy::builtin_needs_approval(tool);
    return json{{"readOnlyHint", !asks}, {"destructiveHint", asks}, {"openWorldHint", true}};
}

std::shared_ptr<const json> builtin_input_schema(std::string_view tool) {
    const builtin_catalog::CatalogData& data = builtin_catalog::data();
    for (const json& meta : *data.meta_tools)
        if (meta["name"] == tool) return std::make_shared<const json>(meta["inputSchema"]);
    // The catalogue is the built-in tools with some gateway rows among them; every row is
    // looked at afterwards whatever its flags, so the pipeline's availability does not matter.
    for (const ToolDefinition& def : data.builtin_tools)
        if (def.name == tool) return def.input_schema;
    for (const gateway_tools::GatewayTool& row : data.gateway_rows)
        if (row.name == tool) return row.tool.input_schema;
    return nullptr;
}

}  // namespace qir::meta_tools
