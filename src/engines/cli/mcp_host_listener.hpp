#pragma once
// The local gateway's listener: one io_context on one thread, a coroutine per connection, so
// many slow or idle peers cost no threads. Each connection carries one request: its head is
// read and checked before any byte of its body, the body follows, the message is served on
// the task pool (a tool call may wait minutes for an approval), the reply is written and the
// connection closes. Receiving has 10 seconds on the process clock and writing the reply the
// connection table's limit, so a client that never reads gives its slot back; open
// connections are capped, and when the table is full the one idle longest gives way.
#include "core/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qir::shell {
class App;
}

namespace qir::mcp_host {

inline constexpr int GATEWAY_BIND_ATTEMPTS = 12;
inline constexpr std::size_t GATEWAY_HEAD_MAX = 65536;
inline constexpr std::uint64_t GATEWAY_BODY_MAX = 8 * 1024 * 1024;
inline constexpr std::size_t GATEWAY_READ_CHUNK = 4096;
inline constexpr std::chrono::seconds GATEWAY_RECEIVE_LIMIT{10};
// How often the connection table's phase limits are checked (a reply being written may take
// shell::ConnectionLimits::write).
inline constexpr std::chrono::seconds GATEWAY_SWEEP_PERIOD{1};
// Open connections; when full, the one idle longest gives way to a new one.
inline constexpr std::size_t GATEWAY_MAX_CONNECTIONS = 512;

// Binds the listener on a port outside 8000 to 8999, makes the token, registers GatewayInfo
// and starts serving on a thread of its own. A failure is logged and leaves no state; the
// start-up step waits for it and goes on either way.
Result<void> start_gateway(shell::App& app);

}  // namespace qir::mcp_host
