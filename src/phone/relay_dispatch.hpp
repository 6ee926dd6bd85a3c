#pragma once
// Every frame the relay delivers passes through here: whether it may be trusted at all and
// what its payload is (an end-to-end envelope, a legacy payload while that relay lives, a
// plain pairing frame, or one of the relay server's own plain frames), then what it does:
// commands, chats and jobs for the interface, re-keys and revocations of sessions, webhook
// events, pairing, and the phone's answers to approval requests with every check a remote
// approval must pass.
#include "core/result.hpp"
#include "phone/relay_message.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}
namespace qir::security_settings {
struct PinnedPhone;
}

namespace qir::relay {

// One text frame read as a relay message: JSON nested at most 512 levels, an object with a
// string "type", and the other members of the types they have; the reason otherwise.
Result<RelayMessage> decode_relay_message(std::string_view text);

// What opening a message gave.
struct InboundPayload {
    enum class Kind { Sealed, Pairing, Plain, Legacy, Refused };
    Kind kind = Kind::Refused;
    std::string sid;          // Sealed: the session it came through
    nlohmann::json payload;   // every kind but Refused
    std::string_view reason;  // Refused: one of the reasons below
};
inline constexpr std::string_view NOT_ENCRYPTED = "not_encrypted";
inline constexpr std::string_view NO_SESSION_REASON = "no_session";
inline constexpr std::string_view UNDECRYPTABLE = "undecryptable";
inline constexpr std::string_view BAD_VERSION = "bad_version";
inline constexpr std::string_view REPLAYED = "replayed";
inline constexpr std::string_view LEGACY_REFUSED = "legacy_refused";

InboundPayload open_inbound_payload(shell::App& app, const RelayMessage& message);

// Acts on one message; returns when everything it does is done.
void dispatch_inbound(shell::App& app, const RelayMessage& message);

// The webhook hub sits beside the phone link: the start-up installs the forwarder of the
// relay's webhook events.
using WebhookForwarder = void (*)(shell::App& app, const std::string& event, const nlohmann::json& payload);
void set_webhook_forwarder(WebhookForwarder forwarder);

// "device_type" "mobile" and "status" "online".
bool phone_came_online(const RelayMessage& message);

// Deletes one session (under the end-to-end lock): the phone fingerprint it held, or the
// deletion's error; nothing to delete without the end-to-end state.
struct Revocation {
    enum class Kind { NoState, Deleted, Failed };
    Kind kind = Kind::NoState;
    std::optional<std::string> phone_fp;
    std::string error;
};
Revocation revoke_phone_session(shell::App& app, const std::string& sid);

// The fingerprints of the keys that read as P-256 public keys.
std::vector<std::string> trusted_key_fingerprints(const std::vector<std::string>& public_keys);
// True the first time an id is asked about (at most 256 ids remembered, oldest dropped).
bool first_desktop_notice(const std::string& request_id);
inline constexpr std::size_t MAX_DESKTOP_NOTICES = 256;
// The phone fingerprint of a stored session; nothing without an id, a store or the session.
std::optional<std::string> session_fingerprint(const std::optional<std::string>& sid, shell::App& app);
// All phones without a fingerprint, else those whose key has it.
std::vector<security_settings::PinnedPhone> candidate_phones(const std::vector<security_settings::PinnedPhone>& phones,
                                                             const std::optional<std::string>& fingerprint);
// The proof flag of the request in the phone request registry; false when it is not there.
bool request_needs_proof(const std::string& request_id);
// "missing", "malformed", ... for the proof verdicts 0 to 7.
std::string_view proof_error_name(std::uint8_t code);
// The sentence the phone shows for a proof verdict.
std::string_view proof_error_sentence(std::uint8_t code);

// After an unreadable legacy payload: fetches the legacy key at most once a minute; true when
// a fetch was made.
bool refresh_legacy_key(shell::App& app);
inline constexpr std::chrono::seconds LEGACY_REFRESH_GAP{60};

}  // namespace qir::relay
