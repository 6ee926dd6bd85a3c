#pragma once
// Phone pairing as the rest of the application sees it: the phone key fingerprint that the
// user compares on both screens, the text rules, the texts that the phone signs or that
// are hashed, and the process-wide list of pairing offers waiting for the user. Offers live
// 600 seconds and are never written to disk. Also the signed proof that a phone sends with
// an approval, and the canonical form of a tool call's arguments that the proof covers.
#include "core/locked.hpp"
#include "core/phone_crypto.hpp"
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}
namespace qir::e2e_sessions {
struct PendingPairing;
}
namespace qir::approval_gate {
struct PendingApproval;
}
namespace qir::security_settings {
struct PinnedPhone;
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
    std::optional<std::string> pairing_code;     // version 2 only
    std::optional<std::string> sid;              // version 2 only: the session the pairing creates
    std::uint64_t received_at = 0;               // Unix seconds
    bool upgrade = false;    // the phone's key was already trusted when it offered
    bool confirmed = false;  // the phone has confirmed the pairing code
    std::uint8_t version = 2;
};

// The first 10 bytes of the transcript digest, written like a key fingerprint.
std::string pairing_code(phone_crypto::ByteView digest);

// 1 to 128 bytes of ASCII letters, digits, "-", ".", ":" and "_".
bool is_plain_device_id(std::string_view id);
// 1 to 256 bytes of UTF-8 without control characters (below U+0020, U+007F to U+009F):
// what may stand in a signed or hashed text.
bool is_plain_field(std::string_view text);
// 64 lower-case hexadecimal digits.
bool is_lower_hex64(std::string_view text);

// ---- signed and hashed texts (lines joined by line feeds, none after the last) ----

// Signed by the identity key in a legacy (version 1) offer.
std::string legacy_proof_text(std::string_view key_fingerprint, std::string_view label);
// Signed by the identity key in a version-2 offer; nothing when a value is not plain.
std::optional<std::string> offer_text(std::string_view key_fp, std::string_view ka_key_fp, std::string_view phone_device_id,
                                      std::string_view label, std::string_view commitment_hex);
// Signed by the identity key in "pairing.confirm".
std::string confirmation_text(std::string_view sid, phone_crypto::ByteView digest);

// The locked list of offers, oldest first; the lock is released when the guard goes.
class PairingStateGuard {
public:
    std::vector<PairingOffer>& offers() const { return *m_held; }

private:
    friend PairingStateGuard lock_pairing_state();
    explicit PairingStateGuard(Locked<std::vector<PairingOffer>>::Guard held) : m_held(std::move(held)) {}
    Locked<std::vector<PairingOffer>>::Guard m_held;
};

// Locks the process-wide list (held only for short look-ups and changes).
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
PairingOffer clone_pairing_offer(const PairingOffer& offer);

// Audits a new offer (at most 5 "phone_pairing" entries in any 60 seconds) and puts it in
// the list in place of any offer with the same fingerprint (at most 4 kept).
void store_offer(shell::App& app, PairingOffer offer);
// Announces the offer to the interface ("phone-pair-offer" with its view).
Result<void> emit_pair_offer(shell::App& app, const PairingOffer& offer);
inline constexpr std::size_t AUDITS_PER_MINUTE = 5;

// ---- approval proofs ----

// The phone's signature over one approval, as the approval response carries it under "proof".
struct Proof {
    std::string key_id;  // the fingerprint of the phone's identity key
    std::uint32_t v = 0;
    std::string signature;  // base64 of a DER ECDSA P-256 signature
};
// An object with "key_id", "v" and "signature" (other members ignored) or an array of those
// three in that order; nothing when it is neither.
std::optional<Proof> read_proof(const nlohmann::json& value);

// The verdict of one proof; the numbers are what the dispatch names and reports.
enum class ProofVerdict : std::uint8_t {
    Missing = 0,
    Malformed = 1,
    NoChallenge = 2,
    WrongDesktop = 3,
    Expired = 4,
    Replayed = 5,
    UnknownKey = 6,
    BadSignature = 7,
    Verified = 255,
};

// The one canonical JSON writer (signing::json_bytes): compact, keys in ascending byte order.
std::string canonical_json(const nlohmann::json& value);
// SHA-256 of the canonical text, 64 lower-case hex digits.
std::string args_sha256(const nlohmann::json& args);
// The first number in `value` that may have been an integer too large for the JSON reader to
// hold exactly (at least 2^64, or at most -2^63), written as the reader kept it; none when
// there is no such number. The reader keeps such an integer as the nearest double, so its
// canonical text is not the digits that were sent; a double that large that came as one looks
// the same, and is named too.
std::optional<std::string> rounded_integer(const nlohmann::json& value);
// The approval text that the phone signs; nothing when one of the five text values is not a
// plain field.
std::optional<std::string> approval_text(std::string_view request_id, std::string_view tool_name, std::string_view args_hash,
                                         std::string_view desktop_id, std::string_view nonce, std::int64_t expires_at);

// Checks a proof against the request as this computer issued it (the phone request registry)
// and against the candidate phones. A verified proof uses up its nonce and its registry entry;
// any other verdict changes nothing.
ProofVerdict verify_approval_proof(const nlohmann::json* proof, const approval_gate::PendingApproval& pending,
                                   std::string_view device_id, const std::vector<security_settings::PinnedPhone>& candidates,
                                   std::int64_t now);
// The nonces of verified proofs kept in memory, oldest dropped first.
inline constexpr std::size_t MAX_USED_NONCES = 4096;

}  // namespace qir::phone_proof
