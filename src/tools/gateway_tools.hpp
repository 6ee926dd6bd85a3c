#pragma once
// The gateway tool table: the fourteen tools the application implements and offers both to
// every engine (after the built-in catalogue's first entry) and to the command-line engines
// through the local MCP gateway. The one place that says, per tool, whether it only reads,
// whether the gateway offers it and whether it drives the pipeline. The rows come from the
// tool data file (tool_catalog.json); nothing changes them at run time.
#include "tools/gateway_tool_row.hpp"

#include <string_view>
#include <vector>

namespace qir::gateway_tools {

// The fourteen rows in table order.
const std::vector<GatewayTool>& table();
// The first row whose name equals `name` byte for byte; null otherwise.
const GatewayTool* find_row(std::string_view name);

}  // namespace qir::gateway_tools
