#pragma once
// One row of the gateway tool table (tools/gateway_tools.hpp), as the tool data file gives it.
// Kept apart so the catalogue that reads the rows and the table that serves them both name
// the row without including each other.
#include "mcp/tool_definition.hpp"

#include <string>

namespace qir::gateway_tools {

struct GatewayTool {
    std::string name;
    bool read_only = false;    // the approval policy treats a row without it as changing something
    bool via_gateway = false;  // the gateway lists the tool and accepts calls of it
    bool pipeline = false;     // offered only while the pipeline tools are available
    ToolDefinition tool;       // as read from the data file; definition() hands out copies

    // The row's definition: name, description and input schema (an object schema).
    ToolDefinition definition() const { return tool; }
};

}  // namespace qir::gateway_tools
