#pragma once
// The tools the application itself offers to engines, read from its one reviewed data file
// (src/tools/tool_catalog.json, compiled in): the three gateway meta-tools, the fifty
// built-in tools in built-in order and the gateway tool table with its flags.
#include "core/result.hpp"
#include "mcp/tool_definition.hpp"
#include "tools/gateway_tool_row.hpp"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string_view>
#include <vector>

namespace qir::builtin_catalog {

// The data file's text, compiled in.
extern const std::string_view CATALOG_JSON;

struct CatalogData {
    // The meta-tools in the MCP tool form {"name", "description", "inputSchema", and for some
    // "annotations"}, as a JSON array; "{count}" and "{integrations}" in a description are
    // filled in when the list is built.
    std::shared_ptr<const nlohmann::json> meta_tools;
    std::vector<ToolDefinition> builtin_tools;            // built-in order
    std::vector<gateway_tools::GatewayTool> gateway_rows;  // table order
};

// Reads a data file: every tool has a text name and description and an object input schema
// with "type" "object" and "properties"; names are unique across the three lists; property
// schemas given as "$shared:<name>" are replaced by that shared parameter.
Result<CatalogData> parse(std::string_view text);

// The compiled-in file, read once. An unreadable file is a build fault: the process stops.
const CatalogData& data();

}  // namespace qir::builtin_catalog
