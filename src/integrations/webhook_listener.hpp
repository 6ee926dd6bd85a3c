#pragma once
// The inbound listener's accept loop: one io_context on one thread, a coroutine per
// connection, so many slow senders cost no threads.
#include "integrations/webhook_inbound.hpp"

namespace qir::webhooks {

// Binds 127.0.0.1:`port` and starts the accept loop; port 0 records the port bound. A sender
// gets `read_limit` (15 s unless a test asks otherwise) for its whole request.
Result<void> start_listener(shell::App& app, std::uint16_t port);
Result<void> start_listener(shell::App& app, std::uint16_t port, std::chrono::milliseconds read_limit);
void stop_listener(shell::App& app);
// {"running", "port"} as compact JSON text.
std::string listener_status_json(shell::App& app);

}  // namespace qir::webhooks
