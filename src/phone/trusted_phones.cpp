#include "phone/trusted_phones.hpp"

#include "core/log.hpp"
#include "core/util.hpp"
#include "phone/e2e_sessions.hpp"
#include "phone/phone_proof.hpp"
#include "phone/relay.hpp"
#include "protection/security_settings.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "shell/ipc.hpp"
#include "storage/audit.hpp"
#include "storage/db.hpp"
#include "storage/phone_keys.hpp"
#include "storage/settings.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace qir::trusted_phones {
namespace {

constexpr std::string_view LOG = "qir_desktop_lib::security_settings";

constexpr const char* OFFER_EXPIRED = "That pairing request expired. Start pairing again on the phone.";
constexpr const char* LIST_UNREADABLE = "The paired-phone list could not be read. Unpair all phones to reset it.";
constexpr const char* ALREADY_PAIRED_REPLACES = "This phone is already paired, so it replaces nothing.";
constexpr const char* KEY_NOT_READ_BACK = "The key could not be read back.";
constexpr const char* REPLACED_NOT_PAIRED = "The phone to replace is not paired with this computer.";
constexpr const char* OLDER_PHONE_APP = "This phone runs an older QIR Mobile. Update it, then pair again.";
constexpr const char* CODE_NOT_CONFIRMED =
    "Confirm the pairing code on the phone first. Trust is available once the phone has confirmed the code.";

using nlohmann::ordered_json;
using security_settings::PinnedPhone;

std::uint64_t unix_now() {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(rt::clock().now().time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

void remove_offer(const std::string& offer_id) {
    auto pairing = phone_proof::lock_pairing_state();
    std::erase_if(pairing.offers(), [&](const phone_proof::PairingOffer& offer) { return offer.id == offer_id; });
}

// The phone has confirmed its pairing code, as the end-to-end state knows it now.
bool confirmed_now(shell::App& app, const phone_proof::PairingOffer& offer, std::uint64_t now) {
    auto state = e2e_sessions::e2e_replay_state(app);
    if (!state || !offer.sid) return offer.confirmed;
    auto held = state->lock();
    return e2e_sessions::offer_confirmed_by_phone(*held, *offer.sid, now);
}

// {state, epoch, activated_at, rotated_at} of a phone's end-to-end session.
ordered_json e2e_view(e2e_sessions::E2eReplayState& state, const std::string& fingerprint) {
    ordered_json view{{"state", "none"}, {"epoch", nullptr}, {"activated_at", nullptr}, {"rotated_at", nullptr}};
    auto held = state.lock();
    if (auto sessions = e2e_sessions::load_sessions(*held)) {
        for (const auto& [sid, session] : **sessions) {
            if (session.phone_fp != fingerprint) continue;
            view["state"] = "active";
            view["epoch"] = session.epoch;
            view["activated_at"] = session.activated_at;
            view["rotated_at"] = session.rotated_at;
            return view;
        }
    }
    for (const auto& pending : held->pending_pairings)
        if (pending.key_id == fingerprint && pending.trusted) {
            view["state"] = "waiting";
            break;
        }
    return view;
}

std::optional<ordered_json> phone_view(const PinnedPhone& phone) {
    auto fingerprint = phone_keys::key_fingerprint(phone.public_key);
    if (!fingerprint) return std::nullopt;
    return ordered_json{{"fingerprint", *fingerprint}, {"label", phone.label}, {"paired_at", phone.paired_at}};
}

// The phone app of the retiring server-keyed relay learns that its key was pinned from a
// "phone_key.pinned" message. It only travels on that relay, so it is sent only while that
// relay lives and no end-to-end session exists.
void tell_legacy_phone_key_pinned(shell::App& app, const phone_proof::PairingOffer& offer) {
    if (!relay::legacy_relay_allowed(app)) return;
    if (auto state = e2e_sessions::e2e_replay_state(app)) {
        auto held = state->lock();
        if (!relay::session_targets(*held).empty()) return;
    }
    nlohmann::json payload{{"key_id", offer.fingerprint}, {"desktop_id", relay::device_id(app)}};
    if (auto sent = relay::send_legacy_encrypted(app, "phone_key.pinned", std::nullopt, payload); !sent)
        log::warn(LOG, "[security_settings] could not tell the phone that its key was pinned: {}", sent.error());
}


}  // namespace

// ---- sessions of trusted phones ----

Result<void> wipe_phone_sessions(shell::App& app, std::string_view fingerprint) {
    auto state = e2e_sessions::e2e_replay_state(app);
    if (!state) return {};
    auto held = state->lock();
    std::erase_if(held->pending_pairings, [&](const e2e_sessions::PendingPairing& pending) { return pending.key_id == fingerprint; });
    for (const auto& sid : e2e_sessions::phones_with_fingerprint(*held, fingerprint))
        TRY_VOID(e2e_sessions::delete_session(*held, sid));
    return {};
}

void activate_paired_session(shell::App& app, const phone_proof::PairingOffer& offer, const std::string& paired_at) {
    auto state = e2e_sessions::e2e_replay_state(app);
    if (!state || !offer.sid) return;
    std::vector<std::string> trusted;
    for (const auto& phone : security_settings::trusted_phones(app))
        if (auto fingerprint = phone_keys::key_fingerprint(phone.public_key)) trusted.push_back(*fingerprint);
    const auto now = unix_now();
    std::optional<e2e_sessions::ActivationRecord> record;
    {
        auto held = state->lock();
        phone_proof::prune_offers(held->pending_pairings, now);
        auto& pending = held->pending_pairings;
        auto it = std::find_if(pending.begin(), pending.end(), [&](const e2e_sessions::PendingPairing& p) {
            return p.revealed && p.revealed->sid == *offer.sid;
        });
        if (it == pending.end()) return;
        it->trusted = true;
        it->paired_at = paired_at;
        if (!it->phone_confirmed || std::find(trusted.begin(), trusted.end(), it->key_id) == trusted.end()) return;
        auto activated = e2e_sessions::activate_paired_session(*held, static_cast<std::size_t>(it - pending.begin()), now);
        if (!activated) {
            log::warn(LOG, "[security_settings] the end-to-end session could not be activated: {}", activated.error());
            return;
        }
        record = std::move(*activated);
    }
    // Sent after the end-to-end lock is released: no socket write happens under it.
    relay::activate_e2e_session(app, *record);
}

// ---- the pairing commands ----

ordered_json phone_pairing_state(shell::App& app) {
    const auto now = unix_now();
    auto state = e2e_sessions::e2e_replay_state(app);
    auto phones = security_settings::parse_phones(settings::get_string(app, security_settings::PHONES_KEY));
    ordered_json paired = ordered_json::array();
    if (phones) {
        for (const auto& phone : *phones) {
            auto view = phone_view(phone);
            if (!view) continue;  // the reader only admits keys with a fingerprint
            if (state) (*view)["e2e"] = e2e_view(*state, (*view)["fingerprint"].get<std::string>());
            paired.push_back(std::move(*view));
        }
    }
    ordered_json offers = ordered_json::array();
    for (auto offer : phone_proof::current_offers(now)) {
        offer.confirmed = confirmed_now(app, offer, now);
        offers.push_back(phone_proof::ser_pairing_offer_view(offer));
    }
    return ordered_json{{"offers", std::move(offers)}, {"paired", std::move(paired)}, {"readable", phones.has_value()}};
}

void phone_pair_dismiss(const std::string& offer_id) { remove_offer(offer_id); }

Result<ordered_json> phone_pair_confirm(shell::App& app, const std::string& offer_id, const std::optional<std::string>& replaces) {
    const auto now = unix_now();
    auto offers = phone_proof::current_offers(now);
    auto found = std::find_if(offers.begin(), offers.end(), [&](const phone_proof::PairingOffer& o) { return o.id == offer_id; });
    if (found == offers.end()) return fail(OFFER_EXPIRED);
    const phone_proof::PairingOffer offer = *found;

    auto phones = security_settings::parse_phones(settings::get_string(app, security_settings::PHONES_KEY));
    if (!phones) return fail(LIST_UNREADABLE);

    if (security_settings::lists_key(*phones, offer.public_key)) {
        if (replaces) return fail(ALREADY_PAIRED_REPLACES);
        remove_offer(offer.id);
        auto stored = std::find_if(phones->begin(), phones->end(), [&](const PinnedPhone& p) { return p.public_key == offer.public_key; });
        activate_paired_session(app, offer, stored->paired_at);
        auto view = phone_view(*stored);
        if (!view) return fail(KEY_NOT_READ_BACK);
        app.emit(PHONE_PAIRING_CHANGED, nullptr);  // its session may have become active
        return *view;
    }
    if (replaces && std::none_of(phones->begin(), phones->end(), [&](const PinnedPhone& phone) {
            return phone_keys::key_fingerprint(phone.public_key) == *replaces;
        }))
        return fail(REPLACED_NOT_PAIRED);
    if (offer.version == 1 && !relay::legacy_relay_allowed(app)) return fail(OLDER_PHONE_APP);
    if (offer.version == 2 && !confirmed_now(app, offer, now)) return fail(CODE_NOT_CONFIRMED);

    std::vector<PinnedPhone> next;
    for (const auto& phone : *phones)
        if (phone.public_key != offer.public_key) next.push_back(phone);
    if (replaces) next = security_settings::remove_phone(std::move(next), *replaces);
    PinnedPhone trusted{offer.public_key, offer.label, rt::now_text()};
    next.push_back(trusted);

    TRY(security_settings::guarded_change(app, security_settings::PHONES_KEY, security_settings::phones_json(next)));

    if (replaces) {
        if (auto wiped = wipe_phone_sessions(app, *replaces); !wiped)
            log::warn(LOG, "[security_settings] the replaced phone's session could not be wiped: {}", wiped.error());
        audit::record_deferred(app, "phone_pairing", *replaces,
                               "replaced by " + phone_keys::key_fingerprint(offer.public_key).value_or(""), "unpaired");
    }
    remove_offer(offer.id);
    activate_paired_session(app, offer, trusted.paired_at);
    auto view = phone_view(trusted);
    if (!view) return fail(KEY_NOT_READ_BACK);
    app.emit(PHONE_PAIRING_CHANGED, nullptr);
    tell_legacy_phone_key_pinned(app, offer);
    return *view;
}

Result<void> phone_unpair(shell::App& app, const std::string& fingerprint) {
    if (auto state = e2e_sessions::e2e_replay_state(app)) {
        std::vector<e2e_sessions::SealedMessage> revoked;
        {
            auto held = state->lock();
            for (const auto& sid : e2e_sessions::phones_with_fingerprint(*held, fingerprint))
                if (auto sealed = e2e_sessions::seal_for_phone(*held, sid, e2e::Channel::Relay, "e2e.revoked", util::uuid_v4(), "{}"))
                    revoked.push_back(std::move(*sealed));
        }
        if (auto relay_state = relay::relay_state(app))
            // A phone that misses the notice finds its session gone at its next message.
            for (const auto& message : revoked) (void)relay::send_frame(*relay_state, message);
    }

    // An unreadable list is reset: unpairing any phone empties it.
    auto next = security_settings::remove_phone(security_settings::trusted_phones(app), fingerprint);
    TRY(security_settings::guarded_removal(app, security_settings::PHONES_KEY, security_settings::phones_json(next)));

    if (auto wiped = wipe_phone_sessions(app, fingerprint); !wiped)
        log::warn(LOG, "[security_settings] the unpaired phone's session could not be wiped: {}", wiped.error());
    app.emit(PHONE_PAIRING_CHANGED, nullptr);
    return {};
}

}  // namespace qir::trusted_phones

namespace qir::trusted_phones::commands {

Result<nlohmann::ordered_json> phone_pairing_state(shell::App& app, const shell::Args&) {
    return trusted_phones::phone_pairing_state(app);
}

Result<nlohmann::ordered_json> phone_pair_confirm(shell::App& app, const shell::Args& args) {
    auto offer_id = TRY(args.text("offerId"));
    auto replaces = TRY(args.opt<std::string>("replaces"));
    return trusted_phones::phone_pair_confirm(app, offer_id, replaces);
}

Result<nlohmann::json> phone_pair_dismiss(shell::App&, const shell::Args& args) {
    auto offer_id = TRY(args.text("offerId"));
    trusted_phones::phone_pair_dismiss(offer_id);
    return nullptr;
}

Result<nlohmann::json> phone_unpair(shell::App& app, const shell::Args& args) {
    auto fingerprint = TRY(args.text("fingerprint"));
    TRY_VOID(trusted_phones::phone_unpair(app, fingerprint));
    return nullptr;
}

}  // namespace qir::trusted_phones::commands
