#pragma once
// The local MCP gateway through which command-line engines reach the application's tools.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string_view>

namespace qir::shell {
class App;
}

namespace qir::mcp_host {

// Starts the gateway and registers its own state object; the start-up step waits for it and
// ignores the result, since the gateway reports its own failures.
Result<void> start_gateway(shell::App& app);

// The input schema of a built-in tool (meta-tools, built-in catalogue, gateway tool table).
// The built-in catalogue arrives with the meta-tools; until then no built-in schema is known
// and built-in calls go unchecked.
std::shared_ptr<const nlohmann::json> builtin_input_schema(std::string_view tool);

}  // namespace qir::mcp_host
