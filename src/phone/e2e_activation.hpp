#pragma once
// The session key schedule over time: this computer's identity key, the activation of a
// pairing confirmed on both sides (epoch 0), and the re-key exchange that moves a session to
// a fresh root key, with the rule that decides when a session is due for one.
#include "core/result.hpp"
#include "phone/e2e_sessions.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::e2e_sessions {

// This computer's long-term P-256 key ("e2e.desktop_identity"): made once, never replaced.
Result<Key32> desktop_identity(const VaultAdapter& vault);
// Its public key in the wire form.
Result<std::string> desktop_identity_public(const VaultAdapter& vault);

// What activating a confirmed pairing produced; the caller sends `ready`, then `first_rekey`.
struct ActivationRecord {
    std::string sid;
    std::string key_id;  // the phone's fingerprint
    std::string label;
    SealedMessage ready;
    std::vector<std::string> replaced;  // sessions of the same phone that were deleted
    std::optional<SealedMessage> first_rekey;
};

// Creates and stores the session of the pending pairing at `position` (confirmed by both
// sides) and takes the pending pairing out.
Result<ActivationRecord> activate_paired_session(E2eSessions& state, std::size_t position, std::uint64_t now);

// Seals "e2e.rekey" for the next epoch and remembers the ephemeral key until the answer.
Result<SealedMessage> start_rekey(E2eSessions& state, const std::string& sid, std::uint64_t now);

// The outcome of a re-key acknowledgement.
struct RekeyAck {
    enum class Kind { Ready, Ignored, NoState, Failed };
    Kind kind = Kind::Ignored;
    std::optional<SealedMessage> ready;  // Ready: the "e2e.ready" of the new epoch
    std::string error;                   // Failed
};
// Completes the re-key that `value` (an opened "e2e.rekey.ack" of `sid`) answers; takes
// the state's lock itself.
RekeyAck handle_rekey_ack(shell::App& app, const std::string& sid, const nlohmann::json& value);
RekeyAck handle_rekey_ack(E2eSessions& state, const std::string& sid, const nlohmann::json& value, std::uint64_t now);

// A session is due for a re-key at epoch 0, 7 days after its last one, after 2^20 sealed
// messages, or when its relay window of the current epoch is missing; never while a re-key
// started less than 600 seconds ago waits for its answer.
bool rekey_due(E2eSessions& state, const std::string& sid, std::uint64_t now);

inline constexpr std::uint64_t REKEY_INTERVAL_SECS = 604800;
inline constexpr std::uint64_t REKEY_MESSAGE_LIMIT = std::uint64_t{1} << 20;
inline constexpr std::uint64_t REKEY_RETRY_SECS = 600;

}  // namespace qir::e2e_sessions
