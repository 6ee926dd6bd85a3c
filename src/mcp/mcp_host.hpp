#pragma once
// The local MCP gateway through which command-line engines reach the application's tools.
#include "core/result.hpp"

namespace qir::shell {
class App;
}

namespace qir::mcp_host {

// Starts the gateway and registers its own state object; the start-up step waits for it and
// ignores the result, since the gateway reports its own failures.
Result<void> start_gateway(shell::App& app);

}  // namespace qir::mcp_host
