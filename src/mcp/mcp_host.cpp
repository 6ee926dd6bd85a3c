#include "mcp/mcp_host.hpp"

#include "core/log.hpp"
#include "rt/runtime.hpp"

#include <atomic>
#include <future>
#include <memory>

namespace qir::mcp_host {

Result<void> start_gateway(shell::App&) {
    // The start-up step ignores the result, so the gap is also said once in the log.
    static std::atomic<bool> announced{false};
    if (!announced.exchange(true)) log::info("qir_desktop_lib::mcp_host", "[mcp-gateway] the local MCP gateway is not available yet");
    return fail("The local MCP gateway is not available yet.");
}

void start_gateway_and_wait(shell::App& app) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    rt::spawn([&app, done] {
        (void)start_gateway(app);  // the gateway reports its own failures
        done->set_value();
    });
    finished.wait();
}

}  // namespace qir::mcp_host
