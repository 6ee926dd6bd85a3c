#pragma once
// The relay link to the phone app: the shared relay state, this computer's relay device id,
// the rules of the retiring server-keyed ("legacy") relay, the single writer of the socket,
// and the connection loop with its reconnection delays.
#include "core/result.hpp"
#include "rt/runtime.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qir::shell {
class App;
}
namespace qir::e2e_sessions {
struct SealedMessage;
}

namespace qir::relay {

using LegacyKey = std::array<std::uint8_t, 32>;

// The relay connection as the rest of the application shares it; registered disconnected.
// Each field has its own lock, taken briefly and never nested except legacy_key before
// previous_legacy_key.
struct RelayState {
    std::mutex connected_lock;  // guards connected
    bool connected = false;

    std::mutex legacy_key_lock;  // guards legacy_key
    std::optional<LegacyKey> legacy_key;

    std::mutex previous_legacy_key_lock;  // guards previous_legacy_key
    std::optional<LegacyKey> previous_legacy_key;

    // The write half of the live WebSocket: sends one text message and flushes it. Held
    // across a send, so frames of concurrent writers never interleave.
    std::mutex sender_lock;  // guards sender
    std::function<Result<void>(std::string_view text)> sender;
};

// Absent before the start-up step registered it.
std::shared_ptr<RelayState> relay_state(shell::App& app);

// This computer's relay device id: the setting "device_id", created as a random UUID v4 and
// saved on first use (a failed save still answers the fresh id for this call).
std::string device_id(shell::App& app);

// The legacy relay ends for good at this Unix time (2027-02-01T00:00:00Z).
inline constexpr std::int64_t LEGACY_CUTOFF_UNIX = 1801440000;

// True while the server-keyed relay may still be used: before the cut-off, the setting
// "e2e_legacy_disabled" not "true", and no end-to-end session stored (a session list that
// cannot be read counts as holding sessions).
bool legacy_relay_allowed(shell::App& app);

// Writes one text message on the socket; "Relay not connected" while there is none.
Result<void> ws_send(RelayState& state, std::string_view text);

// Sends one sealed message as the frame {"encrypted":true,"payload":<envelope>,
// "target_device_id":<phone>,"type":<type>} (compact JSON, keys in that order).
Result<void> send_frame(RelayState& state, const e2e_sessions::SealedMessage& message);

// ---- the connection loop ----

// Waits before reconnection attempt k (counted from 0): entry min(k, 5), in seconds.
inline constexpr std::array<std::chrono::seconds, 6> RECONNECT_DELAYS{
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5),
    std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(60)};
inline constexpr std::chrono::seconds SIGNED_OUT_RECHECK{10};
inline constexpr std::chrono::seconds BAD_URL_RETRY{30};

// How one connection attempt ended.
enum class Attempt {
    SignedOut,        // no access token: look again in 10 s, the attempt counter unchanged
    BadUrl,           // the address could not be used: 30 s, counter unchanged
    ConnectFailed,    // the back-off wait, then the counter grows
    Disconnected,     // a connection ended: the counter starts again from 0
    EndpointMissing,  // the server has no relay endpoint: the loop ends
    Unavailable,      // the connection itself cannot be made by this build: the longest wait
};
using AttemptFn = std::function<Attempt(shell::App& app)>;

// One connection attempt: signed out when the vault and the settings hold no access token.
Attempt connect_once(shell::App& app);

// Starts the connection loop once per process; a second call while a loop runs does nothing
// and answers a stopped timer. After the endpoint-missing stop a new call starts a new loop.
rt::Timer start_relay(shell::App& app);
// The loop itself around any attempt function, without the once-per-process guard.
rt::Timer run_relay_loop(shell::App& app, AttemptFn attempt);

}  // namespace qir::relay
