#pragma once
// The relay link to the phone app: the shared relay state, this computer's relay device id,
// the single writer of the socket, the one road out (one sealed frame per paired phone), the
// rules of the retiring server-keyed ("legacy") relay and the reports of refused inbound
// frames. The connection loop, the pairing frames, the upkeep and the interface's commands
// have headers of their own.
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

// The account's access token: the vault entry "auth.access_token", else the setting
// "auth_access_token"; empty when signed out.
std::string access_token(shell::App& app);

}  // namespace qir::relay
