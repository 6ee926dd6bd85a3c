#pragma once
// Webhooks: the inbound listener's shared state.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace qir::shell {
class App;
}

namespace qir::webhooks {

// Registered not running, without a port or a stop signal.
struct WebhookState {
    std::mutex lock;  // guards every member below
    bool running = false;
    std::optional<std::uint16_t> port;
    std::optional<std::stop_source> stop;  // asks the listener task to end
};

// Absent before the start-up step registered it.
std::shared_ptr<WebhookState> webhook_state(shell::App& app);

}  // namespace qir::webhooks
