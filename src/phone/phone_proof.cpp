#include "phone/phone_proof.hpp"

#include "core/encoding.hpp"
#include "core/json_depth.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "phone/e2e_sessions.hpp"
#include "phone/phone_requests.hpp"
#include "phone/protocol_labels.hpp"
#include "protection/security_settings_phones.hpp"
#include "shell/app.hpp"
#include "storage/audit.hpp"
#include "storage/phone_keys.hpp"
#include "storage/signing.hpp"
#include "tools/approval_gate.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <deque>

namespace qir::phone_proof {
namespace {

constexpr const char* PHONE_PAIR_OFFER = "phone-pair-offer";
constexpr std::uint64_t AUDIT_WINDOW_SECS = 60;

Locked<std::vector<PairingOffer>> PAIRING_OFFERS;

// The nonces of verified approval proofs, oldest first; taken after the phone request
// registry, never before it.
Locked<std::deque<std::string>> USED_NONCES;

// The times of the recent "phone_pairing" audit entries of offers, oldest first.
std::mutex AUDIT_LIMITER_LOCK;  // guards AUDIT_TIMES
std::deque<std::uint64_t> AUDIT_TIMES;

template <class Item>
void drop_expired(std::vector<Item>& items, std::uint64_t now) {
    std::erase_if(items, [now](const Item& item) {
        // Kept while received_at + 600 >= now; a time near the top of the range never wraps.
        return item.received_at <= UINT64_MAX - OFFER_LIFETIME_SECS && item.received_at + OFFER_LIFETIME_SECS < now;
    });
}

}  // namespace

std::string pairing_code(phone_crypto::ByteView digest) { return phone_keys::grouped_hex(encoding::hex_encode(digest.subspan(0, 10))); }

bool is_plain_device_id(std::string_view id) {
    return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' ||
               c == '_';
    });
}

bool is_plain_field(std::string_view text) {
    if (text.empty() || text.size() > 256) return false;
    for (std::size_t at = 0; at < text.size();) {
        auto cp = unicode::next_code_point(text, at);
        if (!cp || *cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) return false;
    }
    return true;
}

bool is_lower_hex64(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string legacy_proof_text(std::string_view key_fp, std::string_view label) {
    return fmt::format("{}\nkey={}\nlabel={}", protocol_labels::LEGACY_PAIRING, key_fp, label);
}

std::optional<std::string> offer_text(std::string_view key_fp, std::string_view ka_key_fp, std::string_view phone_device_id,
                                      std::string_view label, std::string_view commitment_hex) {
    for (auto field : {key_fp, ka_key_fp, phone_device_id, label})
        if (!is_plain_field(field)) return std::nullopt;
    if (!is_lower_hex64(commitment_hex)) return std::nullopt;
    return fmt::format("{}\nkey={}\nka_key={}\nphone_device_id={}\nlabel={}\ncommit={}", protocol_labels::PAIRING_OFFER, key_fp,
                       ka_key_fp, phone_device_id, label, commitment_hex);
}

std::string confirmation_text(std::string_view sid, phone_crypto::ByteView digest) {
    return fmt::format("{}\nsid={}\ntranscript={}", protocol_labels::PAIRING_CONFIRM, sid, encoding::hex_encode(digest));
}

PairingStateGuard lock_pairing_state() { return PairingStateGuard(PAIRING_OFFERS.lock()); }

void prune_offers(std::vector<PairingOffer>& offers, std::uint64_t now) { drop_expired(offers, now); }

void prune_offers(std::vector<e2e_sessions::PendingPairing>& pending, std::uint64_t now) { drop_expired(pending, now); }

std::vector<PairingOffer> current_offers(std::uint64_t now) {
    auto guard = lock_pairing_state();
    prune_offers(guard.offers(), now);
    return guard.offers();
}

nlohmann::ordered_json ser_pairing_offer_view(const PairingOffer& offer) {
    nlohmann::ordered_json view;
    view["id"] = offer.id;
    view["fingerprint"] = offer.fingerprint;
    view["label"] = offer.label;
    view["received_at"] = offer.received_at;
    view["version"] = offer.version;
    view["pairing_code"] = offer.pairing_code ? nlohmann::ordered_json(*offer.pairing_code) : nlohmann::ordered_json();
    view["upgrade"] = offer.upgrade;
    view["confirmed"] = offer.confirmed;
    return view;
}

PairingOffer clone_pairing_offer(const PairingOffer& offer) { return offer; }

void store_offer(shell::App& app, PairingOffer offer) {
    const std::uint64_t now = offer.received_at;
    auto listed = current_offers(now);
    const bool known = std::any_of(listed.begin(), listed.end(), [&](const PairingOffer& o) { return o.fingerprint == offer.fingerprint; });
    if (!known) {
        std::lock_guard guard(AUDIT_LIMITER_LOCK);
        // Kept while t <= now < t + 60; a time from a clock that went back is dropped too.
        std::erase_if(AUDIT_TIMES, [now](std::uint64_t t) { return !(t <= now && now - t < AUDIT_WINDOW_SECS); });
        if (AUDIT_TIMES.size() < AUDITS_PER_MINUTE) {
            AUDIT_TIMES.push_back(now);
            audit::record_deferred(app, "phone_pairing", offer.fingerprint, offer.label, offer.upgrade ? "offered_upgrade" : "offered");
        }
    }
    auto guard = lock_pairing_state();
    auto& offers = guard.offers();
    std::erase_if(offers, [&](const PairingOffer& o) { return o.fingerprint == offer.fingerprint; });
    prune_offers(offers, now);
    while (offers.size() >= MAX_OFFERS) offers.erase(offers.begin());
    offers.push_back(std::move(offer));
}

Result<void> emit_pair_offer(shell::App& app, const PairingOffer& offer) {
    std::string payload;
    try {
        payload = ser_pairing_offer_view(offer).dump();
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
    app.events().emit_raw(shell::Event{PHONE_PAIR_OFFER, std::move(payload)});
    return {};
}

// ---- approval proofs ----

std::optional<Proof> read_proof(const nlohmann::json& value) {
    const nlohmann::json *key_id = nullptr, *v = nullptr, *signature = nullptr;
    if (value.is_object()) {
        auto member = [&](const char* name) -> const nlohmann::json* {
            auto it = value.find(name);
            return it == value.end() ? nullptr : &*it;
        };
        key_id = member("key_id");
        v = member("v");
        signature = member("signature");
    } else if (value.is_array() && value.size() == 3) {
        key_id = &value[0];
        v = &value[1];
        signature = &value[2];
    } else {
        return std::nullopt;
    }
    if (!key_id || !key_id->is_string() || !signature || !signature->is_string() || !v) return std::nullopt;
    if (!v->is_number_integer() || (!v->is_number_unsigned() && v->get<std::int64_t>() < 0) || v->get<std::uint64_t>() > UINT32_MAX)
        return std::nullopt;
    return Proof{key_id->get<std::string>(), static_cast<std::uint32_t>(v->get<std::uint64_t>()), signature->get<std::string>()};
}

std::string canonical_json(const nlohmann::json& value) { return signing::json_bytes(value); }

std::string args_sha256(const nlohmann::json& args) { return util::sha256_hex(canonical_json(args)); }

std::optional<std::string> rounded_integer(const nlohmann::json& value) {
    if (value.is_number_float()) {
        // Integers from -2^63 to 2^64 - 1 are read as integers; every double beyond is whole.
        const double number = value.get<double>();
        if (std::isfinite(number) && (number >= 0x1p64 || number <= -0x1p63)) return canonical_json(value);
        return std::nullopt;
    }
    if (value.is_structured())
        for (const auto& member : value)
            if (auto found = rounded_integer(member)) return found;
    return std::nullopt;
}

std::optional<std::string> approval_text(std::string_view request_id, std::string_view tool_name, std::string_view args_hash,
                                         std::string_view desktop_id, std::string_view nonce, std::int64_t expires_at) {
    for (auto field : {request_id, tool_name, args_hash, desktop_id, nonce})
        if (!is_plain_field(field)) return std::nullopt;
    return fmt::format("{}\nrequest_id={}\ntool_name={}\nargs_sha256={}\ndesktop_id={}\nnonce={}\nexpires_at={}",
                       protocol_labels::APPROVAL, request_id, tool_name, args_hash, desktop_id, nonce, expires_at);
}

ProofVerdict verify_approval_proof(const nlohmann::json* proof_value, const approval_gate::PendingApproval& pending,
                                   std::string_view device_id, const std::vector<security_settings::PinnedPhone>& candidates,
                                   std::int64_t now) {
    if (!proof_value || proof_value->is_null()) return ProofVerdict::Missing;
    auto proof = read_proof(*proof_value);
    if (!proof) return ProofVerdict::Malformed;

    auto requests = phone_push::lock_phone_requests();
    auto entry = requests->find(pending.id);
    if (entry == requests->end()) return ProofVerdict::NoChallenge;
    auto used = USED_NONCES.lock();
    const phone_push::PhoneRequest& challenge = entry->second;
    if (proof->v != 1) return ProofVerdict::Malformed;
    if (challenge.desktop_id != device_id) return ProofVerdict::WrongDesktop;
    if (challenge.expires_at < now) return ProofVerdict::Expired;
    if (std::find(used->begin(), used->end(), challenge.nonce) != used->end()) return ProofVerdict::Replayed;

    for (const auto& phone : candidates) {
        auto key = phone_crypto::read_public_key(phone.public_key);
        if (!key || phone_keys::fingerprint(*key) != proof->key_id) continue;
        // Arguments too deep to copy or write safely cannot have been pushed; no proof covers them.
        auto args = json_depth::parse(pending.input_json);
        if (args.is_discarded()) return ProofVerdict::Malformed;
        auto text = approval_text(pending.id, pending.tool_name, args_sha256(args), device_id, challenge.nonce, challenge.expires_at);
        if (!text) return ProofVerdict::Malformed;
        auto der = encoding::base64_decode(proof->signature);
        if (!der || !phone_crypto::is_der_signature(phone_crypto::bytes_of(*der))) return ProofVerdict::Malformed;
        if (!phone_crypto::ecdsa_verify(*key, phone_crypto::bytes_of(*text), phone_crypto::bytes_of(*der)))
            return ProofVerdict::BadSignature;
        if (used->size() >= MAX_USED_NONCES) used->pop_front();
        used->push_back(challenge.nonce);
        requests->erase(entry);
        return ProofVerdict::Verified;
    }
    return ProofVerdict::UnknownKey;
}

}  // namespace qir::phone_proof
