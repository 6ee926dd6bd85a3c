#pragma once
// The relay connection: one loop per process that connects with the account's token, reads
// every inbound frame and hands it to the dispatch one at a time, keeps a heartbeat while
// connected, and reconnects after every loss with growing waits. Every wait is a timer on the
// process clock; the reading is a task of its own, so no timer run lasts a connection.
#include "rt/runtime.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace qir::shell {
class App;
}

namespace qir::relay {

// The relay endpoint without its query: "api_base_url" (or the built-in account service)
// with its scheme turned into ws/wss, "/api" and trailing slashes dropped, and
// "/ws/qir/relay/" appended.
std::string relay_url(shell::App& app);
// The endpoint with its query; the token and the device id are percent-encoded, so neither
// can change the query. It holds the token: never logged.
std::string connection_url(std::string_view endpoint, std::string_view token, std::string_view device_id);
// True for "localhost" and the loopback addresses: the only hosts an unencrypted (ws://)
// relay may be on, since the token travels in the upgrade.
bool is_loopback_host(std::string_view host);

// Waits before reconnection attempt k (counted from 0): entry min(k, 5), in seconds.
inline constexpr std::array<std::chrono::seconds, 6> RECONNECT_DELAYS{
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(5),
    std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(60)};
inline constexpr std::chrono::seconds SIGNED_OUT_RECHECK{10};
inline constexpr std::chrono::seconds BAD_URL_RETRY{30};

inline constexpr std::string_view HEARTBEAT_FRAME = R"({"payload":{},"type":"heartbeat"})";
inline constexpr std::chrono::seconds HEARTBEAT_PERIOD{30};
// One hour of beats: the key fetch and the session upkeep follow every 120th.
inline constexpr std::uint64_t BEATS_PER_UPKEEP = 120;

// How one connection attempt ended.
enum class Attempt {
    SignedOut,        // no access token: look again in 10 s, the attempt counter unchanged
    BadUrl,           // the address could not be used: 30 s, counter unchanged
    ConnectFailed,    // the back-off wait, then the counter grows
    Connected,        // a connection is up: the loop waits for its end, then starts again from 1 s
    EndpointMissing,  // the server has no relay endpoint: the loop ends
};
// Called once by a connection that has ended (after its disconnection steps).
using ConnectionEnded = std::function<void()>;
// One attempt; `stop` is the loop's (a live connection closes when it is requested).
using AttemptFn = std::function<Attempt(shell::App& app, std::stop_token stop, ConnectionEnded ended)>;

// One real attempt: token, legacy key fetch, connect (30 s at most), and while connected the
// reading task with its heartbeat.
Attempt connect_once(shell::App& app, std::stop_token stop, ConnectionEnded ended);

// Starts the connection loop once per process; a second call while a loop runs does nothing
// and answers a stopped handle. After the endpoint-missing stop a new call starts a new loop.
rt::Timer start_relay(shell::App& app);
// The loop itself around any attempt function, without the once-per-process guard; stopping
// the handle ends the loop and closes its connection.
rt::Timer run_relay_loop(shell::App& app, AttemptFn attempt);

// The heartbeat of one connection: the frame every 30 s, the heartbeat re-sends after each,
// and the upkeep after every 120th beat. Ends when a frame cannot be sent.
rt::Timer heartbeat_task(shell::App& app, std::string token);

}  // namespace qir::relay
