#pragma once
// The relay link to the phone app: the shared relay state, this computer's relay device id,
// the single writer of the socket, the one road out (one sealed frame per paired phone), the
// rules of the retiring server-keyed ("legacy") relay, the reports of refused inbound
// frames, the pairing frames, and the connection loop with its reconnection delays.
#include "core/locked.hpp"
#include "core/result.hpp"
#include "rt/runtime.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}
namespace qir::e2e_sessions {
struct SealedMessage;
struct E2eSessions;
struct E2eReplayState;
struct ActivationRecord;
}  // namespace qir::e2e_sessions

namespace qir::relay {

struct RelayMessage;
using LegacyKey = std::array<std::uint8_t, 32>;

// The write half of the relay's WebSocket: one text message written and flushed per call,
// or the WebSocket layer's error text. Safe to call from several threads at once: the
// messages go out one after the other, whole.
class WsWriter {
public:
    virtual ~WsWriter() = default;
    virtual Result<void> write_text(std::string_view text) = 0;
};

// The relay connection as the rest of the application shares it; registered disconnected.
// Each field has its own lock, taken briefly and never nested except legacy_key before
// previous_legacy_key.
struct RelayState {
    Locked<bool> connected{false};
    Locked<std::optional<LegacyKey>> legacy_key;
    Locked<std::optional<LegacyKey>> previous_legacy_key;

    // Present while connected; a send takes a copy and lets go of the lock before writing
    // (the writer keeps concurrent frames whole). Written only through ws_send.
    Locked<std::shared_ptr<WsWriter>> sender;

    // When each "<type>:<reason>" was last reported to the interface (steady clock), at
    // most MAX_REFUSAL_KEYS of them. Taken alone, briefly.
    Locked<std::map<std::string, rt::SteadyTime>> refusal_times;
};

// Absent before the start-up step registered it.
std::shared_ptr<RelayState> relay_state(shell::App& app);
// Whether the relay connection is up at this moment.
bool is_connected(RelayState& state);

// This computer's relay device id: the setting "device_id", created as a random UUID v4 on
// first use. An id that could not be saved is kept for the process (and saving is retried
// on later calls), so the computer keeps one identity across hello, transcript and frames.
std::string device_id(shell::App& app);

// ---- the legacy relay ----

// The legacy relay ends for good at this Unix time (2027-02-01T00:00:00Z).
inline constexpr std::int64_t LEGACY_CUTOFF_UNIX = 1801440000;

// The setting "e2e_legacy_disabled" is exactly "true".
bool legacy_disabled(shell::App& app);
// True while the server-keyed relay may still be used: before the cut-off, the setting
// "e2e_legacy_disabled" not "true", and no end-to-end session stored (a session list that
// cannot be read counts as holding sessions).
bool legacy_relay_allowed(shell::App& app);
// {"encrypted":true,"payload":<base64 of nonce, ciphertext, tag>,"target_device_id"?,"type"}
// under the server-held key; refuses rather than send anything in the clear.
Result<void> send_legacy_encrypted(shell::App& app, std::string_view type, const std::optional<std::string>& target,
                                   const nlohmann::json& payload);
// The payload of an inbound legacy frame opened under `key` (or passed through for the few
// plain frames that may be taken as they are); nothing when it cannot be opened.
std::optional<nlohmann::json> open_legacy_payload(const RelayMessage& message, const std::optional<LegacyKey>& key);
// Unencrypted frames that are taken unchanged: the server's heartbeat acknowledgement and
// device status (no source), and its webhook events (source "server").
bool plain_frame_allowed(std::string_view type, const std::optional<std::string>& source_device_id);
// Forgets both legacy payload keys (legacy_key first, then previous_legacy_key).
void clear_legacy_keys(RelayState& state);

// ---- sending ----

// Writes one text message on the socket; "Relay not connected" while there is none.
Result<void> ws_send(RelayState& state, std::string_view text);

// Sends one sealed message as the frame {"encrypted":true,"payload":<envelope>,
// "target_device_id":<phone>,"type":<type>} (compact JSON, keys in that order).
Result<void> send_frame(RelayState& state, const e2e_sessions::SealedMessage& message);

// The ids of the stored sessions in ascending byte order; empty when the list cannot be
// read. The caller holds the state's lock.
std::vector<std::string> session_targets(e2e_sessions::E2eSessions& state);
// One message sealed for one session on the relay channel with a fresh reference; nothing
// (after a warning) when it cannot be sealed. The caller holds the state's lock.
std::optional<e2e_sessions::SealedMessage> seal_for_session(e2e_sessions::E2eSessions& state, std::string_view type,
                                                            std::string_view payload_text, const std::string& sid);
// Seals the message once per stored session (all under one hold of the state's lock) and
// sends the frames in session order; or, with no session while the legacy relay lives, one
// legacy frame. The number of frames sent, or the first send's error.
Result<std::size_t> send_to_phones(shell::App& app, std::string_view type, const nlohmann::json& payload);

// ---- inbound refusals ----

// Logs a refused inbound message and tells the interface ("relay-refused") at most once a
// minute per type and reason (the relay state keeps the report times; without it nothing
// can arrive, and the refusal is only logged). The type is reported as at most 64 characters of [a-z0-9._]
// ("invalid" otherwise), and the report times are capped, so a relay can neither grow them
// without end nor write arbitrary text into the log.
void refuse_unknown_device(shell::App& app, std::string_view type, std::string_view reason,
                           const std::optional<std::string>& source_device_type);
inline constexpr std::size_t MAX_REFUSAL_KEYS = 256;
// The message type as refusal reports show it.
std::string reported_type(std::string_view type);

// ---- pairing and activation ----

// The pairing frames of an inbound plain "pairing.reveal", "phone_key.offer" or
// "pairing.confirm": runs the pairing step and reports its refusals.
void dispatch_pairing(shell::App& app, const RelayMessage& message);

// Finishes an activation: legacy off for good, legacy keys forgotten, audit entry, then
// "e2e.ready" and the first "e2e.rekey" sent, and "phone-pairing-changed" announced.
// Failures are logged, never returned.
void activate_e2e_session(shell::App& app, const e2e_sessions::ActivationRecord& record);

// ---- the connection loop ----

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

// The account's access token: the vault entry "auth.access_token", else the setting
// "auth_access_token"; empty when signed out.
std::string access_token(shell::App& app);

// ---- the interface's commands ----

// {"connected", "device_id", "e2e" ("v2", "legacy" or "none"), "encrypted", "sessions"}.
nlohmann::json relay_status(shell::App& app);
// A type of at most 64 bytes of [a-z0-9._] outside the protocol's own families.
bool window_may_send(std::string_view type);
// Sends the interface's message to every paired phone.
Result<void> relay_send(shell::App& app, std::string_view type, const nlohmann::json& payload);

// ---- upkeep ----

// Fetches the legacy relay key (15 s at most) while that relay may be used; empties both key
// slots once it may not, or after the server retired the key (HTTP 410, for the process).
void fetch_legacy_key(shell::App& app, const std::string& token);
inline constexpr std::chrono::seconds KEY_FETCH_TIME_LIMIT{15};
// The key endpoint answers one small JSON object; a longer reply is not read.
inline constexpr std::size_t KEY_REPLY_MAX_BYTES = 64 * 1024;
// Records that the legacy relay is over once a session exists, and starts (and sends) a
// re-key of every session that is due.
void maintain_sessions(shell::App& app);

}  // namespace qir::relay

namespace qir::shell {
class Args;
}
namespace qir::relay::commands {

// Task, no arguments: relay_status.
Result<nlohmann::json> relay_status(shell::App& app, const shell::Args& args);
// Task; `msgType`, `payload`, optional `targetDeviceId` (not used): null.
Result<nlohmann::json> relay_send(shell::App& app, const shell::Args& args);
// Task; `fingerprint`: null.
Result<nlohmann::json> e2e_rotate_now(shell::App& app, const shell::Args& args);

}  // namespace qir::relay::commands
