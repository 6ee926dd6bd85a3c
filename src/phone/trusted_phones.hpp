#pragma once
// Pairing a phone and ending a pairing: the offers waiting for the user, trusting an offered
// phone (written through the protected-settings guard), the end-to-end session that starts
// once a trusted phone has confirmed its code, and unpairing, which revokes and wipes it.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qir::shell {
class App;
}
namespace qir::phone_proof {
struct PairingOffer;
}

namespace qir::trusted_phones {

inline constexpr const char* PHONE_PAIRING_CHANGED = "phone-pairing-changed";

// Drops the pending handshakes of that fingerprint and deletes its stored sessions; the
// first failure stops.
Result<void> wipe_phone_sessions(shell::App& app, std::string_view fingerprint);
// Marks the pending handshake of the offer's session pinned (recording when the phone was
// trusted) and, when the phone has confirmed its code and is trusted, activates the
// end-to-end session and sends its first frames; failures are logged.
void activate_paired_session(shell::App& app, const phone_proof::PairingOffer& offer, const std::string& paired_at);

// The pairing commands without their argument readers.
nlohmann::ordered_json phone_pairing_state(shell::App& app);
Result<nlohmann::ordered_json> phone_pair_confirm(shell::App& app, const std::string& offer_id,
                                                  const std::optional<std::string>& replaces);
void phone_pair_dismiss(const std::string& offer_id);
Result<void> phone_unpair(shell::App& app, const std::string& fingerprint);

}  // namespace qir::trusted_phones

