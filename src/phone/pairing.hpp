#pragma once
// The pairing exchange with a phone, as the relay carries it in four plain frames: the
// phone's offer ("phone_key.offer", answered with "desktop_key.hello"), its reveal
// ("pairing.reveal", which produces the pairing code shown to the user) and its
// confirmation ("pairing.confirm", which activates the session once the user trusts the
// phone). Each step checks everything the phone sent before anything is kept.
#include "phone/e2e_activation.hpp"
#include "phone/e2e_sessions.hpp"
#include "phone/phone_proof.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::phone_proof {

struct PairingOfferError {
    enum class Kind { BadPop, Malformed, LegacyRefused, Unavailable };
    Kind kind = Kind::BadPop;
    std::string message;  // Malformed and Unavailable
};
// The form log lines use: BadPop, Malformed("not an object"), ...
std::string debug_form(const PairingOfferError& error);
// The reason reported through the relay refusal: "bad_pop", "bad_version", "legacy_refused", "no_session".
std::string_view reason_code(const PairingOfferError& error);

// The answer to a version-2 offer: the whole "desktop_key.hello" frame for its phone.
struct Hello {
    std::string target;  // the phone's relay device id
    std::string frame;   // the frame's JSON text
};

// Runs the checks of one "phone_key.offer" payload at `now`, in their fixed order: a
// version-2 offer becomes a pending pairing and answers the hello to send; a legacy offer
// is stored and shown at once (no hello). The error of the first failed check otherwise.
std::expected<std::optional<Hello>, PairingOfferError> accept_offer(shell::App& app, const nlohmann::json& payload,
                                                                    std::uint64_t now);

// The inbound "phone_key.offer": accepted and answered with the hello, or logged and
// refused through the relay's refusal report.
void handle_pairing_frame(shell::App& app, const nlohmann::json& payload);

}  // namespace qir::phone_proof

namespace qir::e2e_sessions {

struct PairingStepError {
    enum class Kind { BadReveal, BadConfirm, Failed };
    Kind kind = Kind::BadReveal;
    std::string message;  // Failed
};
std::string debug_form(const PairingStepError& error);
// "bad_reveal", "bad_confirm", "failed".
std::string_view reason_code(const PairingStepError& error);

// The transcript both sides hash; nothing when one of its text values is not plain.
std::optional<std::string> pairing_transcript(const PendingPairing& pending, std::string_view desktop_key,
                                              phone_crypto::ByteView phone_nonce, phone_crypto::ByteView desktop_nonce);

// A valid reveal: the pending pairing learns its session id and digest, and the new offer
// (already stored in the pairing state) is returned for the interface.
std::expected<phone_proof::PairingOffer, PairingStepError> handle_pairing_reveal(shell::App& app, const nlohmann::json& payload,
                                                                                 std::uint64_t now);

struct ConfirmOutcome {
    enum class Kind { NoState, Error, Waiting, Activated };
    Kind kind = Kind::NoState;
    PairingStepError error;
    std::optional<ActivationRecord> record;
};
// A valid confirmation marks the pairing confirmed by the phone and activates the session
// when the phone is already among the trusted fingerprints; takes the state's lock itself.
ConfirmOutcome handle_pairing_confirm(E2eReplayState* state, const nlohmann::json& payload,
                                      const std::vector<std::string>& trusted_fingerprints, std::uint64_t now);

// After dropping expired pending pairings: true when the pending pairing revealed with
// `sid` is still there and the phone has already confirmed its pairing code.
bool offer_confirmed_by_phone(E2eSessions& state, std::string_view sid, std::uint64_t now);

}  // namespace qir::e2e_sessions
