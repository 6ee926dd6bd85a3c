#pragma once
// What the MCP side reads of the update policy: tool calls pause while a required
// security update is pending.
#include <optional>
#include <string>

namespace qir::mcp {

// A copy of the update hold text; none while no required update is pending.
std::optional<std::string> security_update_hold();

}  // namespace qir::mcp
