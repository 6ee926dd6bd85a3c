#include "mcp/mcp_host.hpp"

#include "core/log.hpp"

#include <atomic>

namespace qir::mcp_host {

Result<void> start_gateway(shell::App&) {
    // The start-up step ignores the result, so the gap is also said once in the log.
    static std::atomic<bool> announced{false};
    if (!announced.exchange(true)) log::info("qir_desktop_lib::mcp_host", "[mcp-gateway] the local MCP gateway is not available yet");
    return fail("The local MCP gateway is not available yet.");
}

std::shared_ptr<const nlohmann::json> builtin_input_schema(std::string_view) { return nullptr; }

}  // namespace qir::mcp_host
