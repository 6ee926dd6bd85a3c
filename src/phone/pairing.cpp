#include "phone/pairing.hpp"

#include "core/encoding.hpp"
#include "core/json_member.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "phone/protocol_labels.hpp"
#include "phone/relay.hpp"
#include "protection/security_settings.hpp"
#include "shell/app.hpp"
#include "storage/phone_keys.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace qir::phone_proof {
namespace {

constexpr std::string_view LOG = "qir_desktop_lib::phone_proof";
constexpr std::string_view NOT_A_PAIRING_FRAME = "Not sent: not a pairing frame.";
constexpr std::string_view HELLO = "desktop_key.hello";
constexpr std::string_view ALREADY_PAIRED = "already paired";

PairingOfferError malformed(std::string message) { return {PairingOfferError::Kind::Malformed, std::move(message)}; }
PairingOfferError unavailable(std::string message) { return {PairingOfferError::Kind::Unavailable, std::move(message)}; }
PairingOfferError bad_pop() { return {PairingOfferError::Kind::BadPop, {}}; }

// The JSON integer 2 (not 2.0, not "2").
bool is_v2(const nlohmann::json& v) { return v.is_number_integer() && v.get<std::int64_t>() == 2; }

// ECDSA over the UTF-8 bytes of `text`, with a base64 DER signature.
bool signature_verifies(const phone_crypto::Point& key, std::string_view text, std::string_view signature_b64) {
    auto der = encoding::base64_decode(unicode::trim_white_space(signature_b64));
    if (!der) return false;
    return phone_crypto::ecdsa_verify(key, phone_crypto::bytes_of(text), phone_crypto::bytes_of(*der));
}

bool trusted_fingerprint(shell::App& app, std::string_view fp) {
    for (const auto& phone : security_settings::trusted_phones(app))
        if (phone_keys::key_fingerprint(phone.public_key) == fp) return true;
    return false;
}

std::expected<std::optional<Hello>, PairingOfferError> accept_legacy_offer(shell::App& app, const nlohmann::json& payload,
                                                                           std::uint64_t now) {
    auto key_text = json_member::text(payload, "public_key");
    auto key = key_text ? phone_crypto::read_public_key(*key_text) : std::nullopt;
    if (!key) return std::unexpected(bad_pop());
    auto given = json_member::text(payload, "label");
    std::string label(unicode::trim_white_space(given ? std::string_view(*given) : std::string_view()));
    if (!phone_keys::is_plain_label(label)) label = "iPhone";
    const std::string fp = phone_keys::fingerprint(*key);
    auto pop = json_member::text(payload, "pop");
    if (!pop || !signature_verifies(*key, legacy_proof_text(fp, label), *pop)) return std::unexpected(bad_pop());
    PairingOffer offer;
    offer.id = util::uuid_v4();
    offer.fingerprint = fp;
    offer.public_key = phone_crypto::public_key_text(*key);
    offer.label = label;
    offer.received_at = now;
    offer.version = 1;
    if (trusted_fingerprint(app, fp)) return std::unexpected(malformed(std::string(ALREADY_PAIRED)));
    auto shown = clone_pairing_offer(offer);
    store_offer(app, std::move(offer));
    (void)emit_pair_offer(app, shown);  // an interface that is gone cannot be told
    return std::optional<Hello>{};
}

// Sends a pairing frame in the clear: only the hello, and only to a plain device id.
Result<void> send_pairing_frame(shell::App& app, std::string_view type, const std::string& target, const std::string& frame) {
    if (type != HELLO || !is_plain_device_id(target)) return fail(std::string(NOT_A_PAIRING_FRAME));
    auto relay = relay::relay_state(app);
    if (!relay) return fail("Relay not connected");
    return relay::ws_send(*relay, frame);
}

}  // namespace

std::string debug_form(const PairingOfferError& error) {
    switch (error.kind) {
        case PairingOfferError::Kind::BadPop:
            return "BadPop";
        case PairingOfferError::Kind::Malformed:
            return fmt::format("Malformed(\"{}\")", error.message);
        case PairingOfferError::Kind::LegacyRefused:
            return "LegacyRefused";
        case PairingOfferError::Kind::Unavailable:
            return fmt::format("Unavailable(\"{}\")", error.message);
    }
    return "BadPop";
}

std::string_view reason_code(const PairingOfferError& error) {
    switch (error.kind) {
        case PairingOfferError::Kind::BadPop:
            return "bad_pop";
        case PairingOfferError::Kind::Malformed:
            return "bad_version";
        case PairingOfferError::Kind::LegacyRefused:
            return "legacy_refused";
        case PairingOfferError::Kind::Unavailable:
            return "no_session";
    }
    return "bad_pop";
}

std::expected<std::optional<Hello>, PairingOfferError> accept_offer(shell::App& app, const nlohmann::json& payload,
                                                                    std::uint64_t now) {
    const auto trusted = security_settings::trusted_phones(app);
    const bool legacy_allowed = relay::legacy_relay_allowed(app);
    if (!payload.is_object()) return std::unexpected(malformed("not an object"));
    if (!payload.contains("v")) {
        if (legacy_allowed) return accept_legacy_offer(app, payload, now);
        return std::unexpected(PairingOfferError{PairingOfferError::Kind::LegacyRefused, {}});
    }
    constexpr const char* KEYS[] = {"v", "public_key", "ka_public_key", "phone_device_id", "label", "commit", "pop"};
    if (payload.size() != std::size(KEYS) || !std::all_of(std::begin(KEYS), std::end(KEYS), [&](const char* k) { return payload.contains(k); }) ||
        !is_v2(payload["v"]))
        return std::unexpected(malformed("not the v2 offer schema"));

    std::optional<phone_crypto::Point> keys[2];
    const char* key_names[2] = {"public_key", "ka_public_key"};
    for (int i = 0; i < 2; ++i) {
        auto text = json_member::text(payload, key_names[i]);
        if (!text) return std::unexpected(malformed("a field is not a string"));
        keys[i] = phone_crypto::read_public_key(*text);
        if (!keys[i]) return std::unexpected(malformed("not a P-256 public key"));
    }
    const phone_crypto::Point& identity = *keys[0];
    const phone_crypto::Point& agreement = *keys[1];
    if (identity == agreement) return std::unexpected(malformed("the signing and key-agreement keys must differ"));

    auto phone_device_id = json_member::text(payload, "phone_device_id");
    auto label = phone_device_id ? json_member::text(payload, "label") : std::nullopt;
    if (!phone_device_id || !label) return std::unexpected(malformed("a field is not a string"));
    if (!is_plain_device_id(*phone_device_id) || !phone_keys::is_plain_label(*label))
        return std::unexpected(malformed("the device id or label is not plain"));
    auto commit = json_member::text(payload, "commit");
    if (!commit) return std::unexpected(malformed("a field is not a string"));
    if (!is_lower_hex64(*commit)) return std::unexpected(malformed("the commitment is not 64 lowercase hex"));

    const std::string key_id = phone_keys::fingerprint(identity);
    auto text = offer_text(key_id, phone_keys::fingerprint(agreement), *phone_device_id, *label, *commit);
    if (!text) return std::unexpected(malformed("a field is not plain"));
    auto pop = json_member::text(payload, "pop");
    if (!pop) return std::unexpected(malformed("a field is not a string"));
    if (!signature_verifies(identity, *text, *pop)) return std::unexpected(bad_pop());

    const bool upgrade = std::any_of(trusted.begin(), trusted.end(), [&](const security_settings::PinnedPhone& p) {
        return phone_keys::key_fingerprint(p.public_key) == key_id;
    });
    const std::string desktop_id = relay::device_id(app);
    auto state = e2e_sessions::e2e_replay_state(app);
    if (!state) return std::unexpected(unavailable("end-to-end state unavailable"));

    nlohmann::json hello;
    {
        auto held = state->lock();
        e2e_sessions::Key32 desktop_nonce;
        if (!phone_crypto::random_bytes(desktop_nonce)) return std::unexpected(unavailable("The secure random source failed."));
        if (!is_plain_device_id(desktop_id) || !is_plain_device_id(*phone_device_id))
            return std::unexpected(unavailable("A device id is not plain."));
        auto desktop_key = e2e_sessions::desktop_identity_public(held->vault);
        if (!desktop_key) return std::unexpected(unavailable(desktop_key.error()));

        auto& pending = held->pending_pairings;
        prune_offers(pending, now);
        std::erase_if(pending, [&](const e2e_sessions::PendingPairing& p) { return p.key_id == key_id; });
        while (pending.size() >= MAX_OFFERS) pending.erase(pending.begin());
        e2e_sessions::PendingPairing added;
        added.phone_key = phone_crypto::public_key_text(identity);
        added.key_id = key_id;
        added.phone_ka_key = phone_crypto::public_key_text(agreement);
        added.phone_ka_point = agreement;
        added.phone_device_id = *phone_device_id;
        added.label = *label;
        added.desktop_id = desktop_id;
        (void)encoding::hex_decode_into(*commit, added.commitment);  // checked as 64 hex digits above
        added.desktop_nonce = desktop_nonce;
        added.received_at = now;
        added.trusted = upgrade;
        pending.push_back(std::move(added));

        hello = {{"v", 2},
                 {"desktop_id", desktop_id},
                 {"identity_public_key", *desktop_key},
                 {"phone_key_id", key_id},
                 {"desktop_nonce", encoding::hex_encode(desktop_nonce)}};
    }
    nlohmann::json frame{{"payload", std::move(hello)}, {"target_device_id", *phone_device_id}, {"type", std::string(HELLO)}};
    return std::optional<Hello>(Hello{*phone_device_id, frame.dump()});
}

void handle_pairing_frame(shell::App& app, const nlohmann::json& payload) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(rt::clock().now().time_since_epoch()).count();
    auto accepted = accept_offer(app, payload, seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds));
    if (!accepted) {
        const auto& error = accepted.error();
        log::warn(LOG, "[phone_proof] pairing offer refused: {}", debug_form(error));
        // A legacy offer from a phone that is already trusted is only logged: it changes
        // nothing, and the phone learns nothing from a refusal.
        if (!(error.kind == PairingOfferError::Kind::Malformed && error.message == ALREADY_PAIRED))
            relay::refuse_unknown_device(app, "phone_key.offer", reason_code(error), std::nullopt);
        return;
    }
    if (!*accepted) return;
    const Hello& hello = **accepted;
    if (auto sent = send_pairing_frame(app, HELLO, hello.target, hello.frame); !sent)
        log::warn(LOG, "[phone_proof] could not answer the pairing offer: {}", sent.error());
}

}  // namespace qir::phone_proof

namespace qir::e2e_sessions {
namespace {

constexpr std::string_view UNAVAILABLE = "end-to-end state unavailable";

PairingStepError bad_reveal() { return {PairingStepError::Kind::BadReveal, {}}; }
PairingStepError bad_confirm() { return {PairingStepError::Kind::BadConfirm, {}}; }
PairingStepError failed(std::string message) { return {PairingStepError::Kind::Failed, std::move(message)}; }

bool has_exactly(const nlohmann::json& payload, std::initializer_list<const char*> keys) {
    return payload.is_object() && payload.size() == keys.size() &&
           std::all_of(keys.begin(), keys.end(), [&](const char* k) { return payload.contains(k); });
}

}  // namespace

std::string debug_form(const PairingStepError& error) {
    switch (error.kind) {
        case PairingStepError::Kind::BadReveal:
            return "BadReveal";
        case PairingStepError::Kind::BadConfirm:
            return "BadConfirm";
        case PairingStepError::Kind::Failed:
            return fmt::format("Failed(\"{}\")", error.message);
    }
    return "Failed";
}

std::string_view reason_code(const PairingStepError& error) {
    switch (error.kind) {
        case PairingStepError::Kind::BadReveal:
            return "bad_reveal";
        case PairingStepError::Kind::BadConfirm:
            return "bad_confirm";
        case PairingStepError::Kind::Failed:
            return "failed";
    }
    return "failed";
}

std::optional<std::string> pairing_transcript(const PendingPairing& p, std::string_view desktop_key, phone_crypto::ByteView phone_nonce,
                                              phone_crypto::ByteView desktop_nonce) {
    for (std::string_view field : {std::string_view(p.phone_key), std::string_view(p.phone_ka_key), std::string_view(p.phone_device_id),
                                   std::string_view(p.label), desktop_key, std::string_view(p.desktop_id)})
        if (!phone_proof::is_plain_field(field)) return std::nullopt;
    return fmt::format("{}\nphone_key={}\nphone_ka_key={}\nphone_device_id={}\nlabel={}\ndesktop_key={}\ndesktop_id={}\nphone_nonce={}\ndesktop_nonce={}",
                       protocol_labels::PAIRING, p.phone_key, p.phone_ka_key, p.phone_device_id, p.label, desktop_key, p.desktop_id,
                       encoding::hex_encode(phone_nonce), encoding::hex_encode(desktop_nonce));
}

std::expected<phone_proof::PairingOffer, PairingStepError> handle_pairing_reveal(shell::App& app, const nlohmann::json& payload,
                                                                                 std::uint64_t now) {
    auto state = e2e_replay_state(app);
    if (!state) return std::unexpected(failed(std::string(UNAVAILABLE)));
    phone_proof::PairingOffer offer;
    {
        auto held = state->lock();
        auto& pending = held->pending_pairings;
        phone_proof::prune_offers(pending, now);
        if (!has_exactly(payload, {"v", "key_id", "desktop_nonce", "phone_nonce"}) || !phone_proof::is_v2(payload["v"]) ||
            !payload["key_id"].is_string() || !payload["desktop_nonce"].is_string() ||
            !payload["phone_nonce"].is_string())
            return std::unexpected(bad_reveal());
        const auto& key_id = payload["key_id"].get_ref<const std::string&>();
        const auto& desktop_nonce_hex = payload["desktop_nonce"].get_ref<const std::string&>();
        const auto& phone_nonce_hex = payload["phone_nonce"].get_ref<const std::string&>();
        if (!phone_proof::is_lower_hex64(desktop_nonce_hex) || !phone_proof::is_lower_hex64(phone_nonce_hex))
            return std::unexpected(bad_reveal());
        Key32 desktop_nonce, phone_nonce;
        // Both were checked as 64 lower-case hexadecimal digits just above.
        (void)encoding::hex_decode_into(desktop_nonce_hex, desktop_nonce);
        (void)encoding::hex_decode_into(phone_nonce_hex, phone_nonce);  // as the line before

        auto it = std::find_if(pending.begin(), pending.end(), [&](const PendingPairing& p) {
            return p.key_id == key_id && p.desktop_nonce == desktop_nonce && !p.revealed;
        });
        if (it == pending.end()) return std::unexpected(bad_reveal());
        auto commitment = util::sha256_hex(std::string_view(reinterpret_cast<const char*>(phone_nonce.data()), phone_nonce.size()));
        if (commitment != encoding::hex_encode(it->commitment)) {
            pending.erase(it);
            return std::unexpected(bad_reveal());
        }
        auto desktop_key = desktop_identity_public(held->vault);
        if (!desktop_key) return std::unexpected(failed(desktop_key.error()));
        auto transcript = pairing_transcript(*it, *desktop_key, phone_nonce, desktop_nonce);
        if (!transcript) return std::unexpected(bad_reveal());
        Key32 digest;
        (void)encoding::hex_decode_into(util::sha256_hex(*transcript), digest);  // a digest's hex always decodes
        const std::string sid = encoding::hex_encode(phone_crypto::ByteView(digest).subspan(0, 16));

        auto sessions = load_sessions(*held);
        if (!sessions) return std::unexpected(failed(sessions.error()));
        const bool taken = (*sessions)->contains(sid) || std::any_of(pending.begin(), pending.end(), [&](const PendingPairing& p) {
                               return p.revealed && p.revealed->sid == sid;
                           });
        if (taken) {
            pending.erase(it);
            return std::unexpected(bad_reveal());
        }
        it->revealed = PendingPairing::Revealed{sid, digest};

        offer.id = util::uuid_v4();
        offer.fingerprint = it->key_id;
        offer.public_key = it->phone_key;
        offer.label = it->label;
        offer.pairing_code = phone_proof::pairing_code(digest);
        offer.sid = sid;
        offer.received_at = now;
        offer.upgrade = it->trusted;
        offer.version = 2;
    }
    auto shown = phone_proof::clone_pairing_offer(offer);
    phone_proof::store_offer(app, std::move(offer));
    return shown;
}

ConfirmOutcome handle_pairing_confirm(E2eReplayState* state, const nlohmann::json& payload,
                                      const std::vector<std::string>& trusted_fingerprints, std::uint64_t now) {
    ConfirmOutcome outcome;
    if (!state) return outcome;  // NoState
    auto refuse = [&](PairingStepError error) {
        outcome.kind = ConfirmOutcome::Kind::Error;
        outcome.error = std::move(error);
        return outcome;
    };
    auto held = state->lock();
    auto& pending = held->pending_pairings;
    phone_proof::prune_offers(pending, now);
    if (!has_exactly(payload, {"v", "key_id", "sid", "signature"}) || !phone_proof::is_v2(payload["v"]) ||
        !payload["key_id"].is_string() || !payload["sid"].is_string() || !payload["signature"].is_string())
        return refuse(bad_confirm());
    const auto& sid = payload["sid"].get_ref<const std::string&>();
    auto it = std::find_if(pending.begin(), pending.end(), [&](const PendingPairing& p) { return p.revealed && p.revealed->sid == sid; });
    if (it == pending.end() || it->phone_confirmed) return refuse(bad_confirm());
    const std::string text = phone_proof::confirmation_text(it->revealed->sid, it->revealed->digest);
    auto phone_key = phone_crypto::read_public_key(it->phone_key);
    auto der = encoding::base64_decode(unicode::trim_white_space(payload["signature"].get_ref<const std::string&>()));
    const bool verified = payload["key_id"].get_ref<const std::string&>() == it->key_id && phone_key && der &&
                          phone_crypto::ecdsa_verify(*phone_key, phone_crypto::bytes_of(text), phone_crypto::bytes_of(*der));
    if (!verified) {
        pending.erase(it);
        return refuse(bad_confirm());
    }
    it->phone_confirmed = true;
    if (std::find(trusted_fingerprints.begin(), trusted_fingerprints.end(), it->key_id) == trusted_fingerprints.end()) {
        outcome.kind = ConfirmOutcome::Kind::Waiting;
        return outcome;
    }
    auto record = activate_paired_session(*held, static_cast<std::size_t>(it - pending.begin()), now);
    if (!record) return refuse(failed(record.error()));
    outcome.kind = ConfirmOutcome::Kind::Activated;
    outcome.record = std::move(*record);
    return outcome;
}

bool offer_confirmed_by_phone(E2eSessions& state, std::string_view sid, std::uint64_t now) {
    phone_proof::prune_offers(state.pending_pairings, now);
    for (const auto& pending : state.pending_pairings)
        if (pending.revealed && pending.revealed->sid == sid) return pending.phone_confirmed;
    return false;
}

}  // namespace qir::e2e_sessions
