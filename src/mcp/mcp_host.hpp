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

// The start-up step: start_gateway run on the runtime and waited for. Its result is not
// used, since the gateway reports its own failures.
void start_gateway_and_wait(shell::App& app);

}  // namespace qir::mcp_host
