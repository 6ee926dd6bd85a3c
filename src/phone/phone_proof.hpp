#pragma once
// Phone pairing as the rest of the application sees it: the phone key fingerprint that the
// user compares on both screens, the label rule, and the process-wide list of pairing offers
// waiting for the user. Offers live 600 seconds and are never written to disk.
#include "core/locked.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::e2e_sessions {
struct PendingPairing;
}

namespace qir::phone_proof {

// How long an offer (and a pending pairing) stays: kept while received_at + 600 >= now.
inline constexpr std::uint64_t OFFER_LIFETIME_SECS = 600;
// The most offers kept at once; the oldest goes first.
inline constexpr std::size_t MAX_OFFERS = 4;

// One pairing shown to the user.
struct PairingOffer {
    std::string id;           // random UUID v4; the interface names the offer by it
    std::string fingerprint;  // the phone's key id (key_fingerprint of public_key)
    std::string public_key;   // the phone's identity key, base64 of the 65-byte point
    std::string label;
    std::optional<std::string> phone_device_id;  // the phone's relay device id (version 2)
    std::optional<std::string> pairing_code;     // version 2 only
    std::optional<std::string> sid;              // version 2 only: the session the pairing creates
    std::uint64_t received_at = 0;               // Unix seconds
    bool upgrade = false;    // the phone's key was already trusted when it offered
    bool confirmed = false;  // the phone has confirmed the pairing code
    std::uint8_t version = 2;
};

// The fingerprint of a phone's public key (standard padded base64 of an uncompressed P-256
// point, surrounding white space ignored): the first 10 bytes of SHA-256 over the 65 point
// bytes as upper-case hex in five groups of four joined by "-". Nothing when the text is not
// such a key (non-canonical base64, wrong length or prefix, or a point off the curve).
std::optional<std::string> key_fingerprint(std::string_view public_key);

// A label that can be shown in full: 1 to 40 characters, no surrounding space, and only
// ASCII letters, spaces and apostrophes.
bool is_plain_label(std::string_view label);

// The locked list of offers, oldest first; the lock is released when the guard goes.
class PairingStateGuard {
public:
    std::vector<PairingOffer>& offers() const { return *m_held; }

private:
    friend PairingStateGuard lock_pairing_state();
    explicit PairingStateGuard(Locked<std::vector<PairingOffer>>::Guard held) : m_held(std::move(held)) {}
    Locked<std::vector<PairingOffer>>::Guard m_held;
};

// Locks the process-wide list (a blocking mutex, held only for short look-ups and changes).
PairingStateGuard lock_pairing_state();

// Drops what was received more than 600 seconds before `now`, keeping the others' order.
void prune_offers(std::vector<PairingOffer>& offers, std::uint64_t now);
void prune_offers(std::vector<e2e_sessions::PendingPairing>& pending, std::uint64_t now);

// Copies of the offers after the expired ones were dropped from the list.
std::vector<PairingOffer> current_offers(std::uint64_t now);

// The offer as the interface sees it, members in this order: id, fingerprint, label,
// received_at, version, pairing_code (text or null), upgrade, confirmed. The public key and
// the session id are never shown.
nlohmann::ordered_json ser_pairing_offer_view(const PairingOffer& offer);

}  // namespace qir::phone_proof
