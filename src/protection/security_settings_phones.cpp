// Trusted phones: the stored list of phones that may approve actions, and pairing. A new
// phone is trusted only through the guarded change (the device owner confirms a prompt that
// names the phone and its key fingerprint); removing a phone never asks.
#include "core/unicode.hpp"
#include "core/json_depth.hpp"
#include "core/util.hpp"
#include "phone/e2e_sessions.hpp"
#include "phone/phone_proof.hpp"
#include "phone/relay.hpp"
#include "rt/runtime.hpp"
#include "storage/settings.hpp"
#include "shell/app.hpp"
#include "core/log.hpp"
#include "storage/audit.hpp"
#include "storage/db.hpp"
#include "protection/security_settings.hpp"
#include "protection/security_settings_internal.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace qir::security_settings {
namespace {

constexpr std::string_view LOG = "qir_desktop_lib::security_settings";
constexpr const char* PHONES_KEY = "phone_approval_keys";

constexpr const char* OFFER_EXPIRED = "That pairing request expired. Start pairing again on the phone.";
constexpr const char* LIST_UNREADABLE = "The paired-phone list could not be read. Unpair all phones to reset it.";
constexpr const char* ALREADY_PAIRED_REPLACES = "This phone is already paired, so it replaces nothing.";
constexpr const char* KEY_NOT_READ_BACK = "The key could not be read back.";
constexpr const char* REPLACED_NOT_PAIRED = "The phone to replace is not paired with this computer.";
constexpr const char* OLDER_PHONE_APP = "This phone runs an older QIR Mobile. Update it, then pair again.";
constexpr const char* CODE_NOT_CONFIRMED =
    "Confirm the pairing code on the phone first. Trust is available once the phone has confirmed the code.";

using nlohmann::ordered_json;

std::uint64_t unix_now() {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(rt::clock().now().time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

bool has_key(const std::vector<PinnedPhone>& phones, std::string_view public_key) {
    return std::any_of(phones.begin(), phones.end(), [&](const PinnedPhone& phone) { return phone.public_key == public_key; });
}

void remove_offer(const std::string& offer_id) {
    auto pairing = phone_proof::lock_pairing_state();
    std::erase_if(pairing.offers(), [&](const phone_proof::PairingOffer& offer) { return offer.id == offer_id; });
}

// The phone has confirmed its pairing code, as the end-to-end state knows it now.
bool confirmed_now(shell::App& app, const phone_proof::PairingOffer& offer, std::uint64_t now) {
    auto state = e2e_sessions::e2e_replay_state(app);
    if (!state || !offer.sid) return offer.confirmed;
    std::lock_guard guard(state->lock);
    return e2e_sessions::offer_confirmed_by_phone(*state, *offer.sid, now);
}

// {state, epoch, activated_at, rotated_at} of a phone's end-to-end session.
ordered_json e2e_view(e2e_sessions::E2eReplayState& state, const std::string& fingerprint) {
    ordered_json view{{"state", "none"}, {"epoch", nullptr}, {"activated_at", nullptr}, {"rotated_at", nullptr}};
    std::lock_guard guard(state.lock);
    if (auto sessions = e2e_sessions::load_sessions(state)) {
        for (const auto& [sid, session] : **sessions) {
            if (session.phone_fp != fingerprint) continue;
            view["state"] = "active";
            view["epoch"] = session.epoch;
            view["activated_at"] = session.activated_at;
            view["rotated_at"] = session.rotated_at;
            return view;
        }
    }
    for (const auto& pending : state.pending_pairings)
        if (pending.key_id == fingerprint && pending.trusted) {
            view["state"] = "waiting";
            break;
        }
    return view;
}

std::optional<ordered_json> phone_view(const PinnedPhone& phone) {
    auto fingerprint = phone_proof::key_fingerprint(phone.public_key);
    if (!fingerprint) return std::nullopt;
    return ordered_json{{"fingerprint", *fingerprint}, {"label", phone.label}, {"paired_at", phone.paired_at}};
}

// The phone app of the retiring server-keyed relay learns that its key was pinned from a
// "phone_key.pinned" message. It only travels on that relay, so it is sent only while that
// relay lives and no end-to-end session exists.
void tell_legacy_phone_key_pinned(shell::App& app, const phone_proof::PairingOffer& offer) {
    if (!relay::legacy_relay_allowed(app)) return;
    if (auto state = e2e_sessions::e2e_replay_state(app)) {
        std::lock_guard guard(state->lock);
        if (!relay::session_targets(*state).empty()) return;
    }
    nlohmann::json payload{{"key_id", offer.fingerprint}, {"desktop_id", relay::device_id(app)}};
    if (auto sent = relay::send_legacy_encrypted(app, "phone_key.pinned", std::nullopt, payload); !sent)
        log::warn(LOG, "[security_settings] could not tell the phone that its key was pinned: {}", sent.error());
}

}  // namespace

// ---- the stored list ----

Result<std::vector<PinnedPhone>> parse_phones(std::optional<std::string_view> value) {
    std::vector<PinnedPhone> phones;
    if (!value || unicode::trim_white_space(*value).empty()) return phones;
    auto doc = json_depth::parse(*value);
    if (!doc.is_array()) return fail("The phone key list wasn't readable.");
    for (const auto& item : doc) {
        if (!item.is_object()) return fail("The phone key list wasn't readable.");
        PinnedPhone phone;
        for (auto [name, slot] : {std::pair{"public_key", &phone.public_key}, std::pair{"label", &phone.label},
                                  std::pair{"paired_at", &phone.paired_at}}) {
            auto member = item.find(name);
            if (member == item.end() || !member->is_string()) return fail("The phone key list wasn't readable.");
            *slot = member->get<std::string>();
        }
        if (!phone_proof::key_fingerprint(phone.public_key)) return fail("The phone key list wasn't readable.");
        phones.push_back(std::move(phone));
    }
    return phones;
}

std::string phones_json(const std::vector<PinnedPhone>& phones) {
    ordered_json list = ordered_json::array();
    for (const auto& phone : phones)
        list.push_back(ordered_json{{"public_key", phone.public_key}, {"label", phone.label}, {"paired_at", phone.paired_at}});
    return list.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::vector<PinnedPhone> trusted_phones(shell::App& app) {
    return parse_phones(settings::get_string(app, PHONES_KEY)).value_or(std::vector<PinnedPhone>{});
}

std::vector<PinnedPhone> phones_added(const std::vector<PinnedPhone>& old_list, const std::vector<PinnedPhone>& new_list) {
    std::vector<PinnedPhone> added;
    for (const auto& phone : new_list)
        if (std::none_of(old_list.begin(), old_list.end(), [&](const PinnedPhone& old) {
                return old.public_key == phone.public_key && old.label == phone.label;
            }))
            added.push_back(phone);
    return added;
}

std::vector<PinnedPhone> phones_removed(const std::vector<PinnedPhone>& old_list, const std::vector<PinnedPhone>& new_list) {
    std::vector<PinnedPhone> removed;
    for (const auto& phone : old_list)
        if (!has_key(new_list, phone.public_key)) removed.push_back(phone);
    return removed;
}

std::vector<PinnedPhone> remove_phone(std::vector<PinnedPhone> phones, std::string_view fingerprint) {
    std::erase_if(phones, [&](const PinnedPhone& phone) { return phone_proof::key_fingerprint(phone.public_key) == fingerprint; });
    return phones;
}

// ---- sessions of trusted phones ----

Result<void> wipe_phone_sessions(shell::App& app, std::string_view fingerprint) {
    auto state = e2e_sessions::e2e_replay_state(app);
    if (!state) return {};
    std::lock_guard guard(state->lock);
    std::erase_if(state->pending_pairings, [&](const e2e_sessions::PendingPairing& pending) { return pending.key_id == fingerprint; });
    for (const auto& sid : e2e_sessions::phones_with_fingerprint(*state, fingerprint))
        TRY_VOID(e2e_sessions::delete_session(*state, sid));
    return {};
}

void activate_paired_session(shell::App& app, const phone_proof::PairingOffer& offer, const std::string& paired_at) {
    auto state = e2e_sessions::e2e_replay_state(app);
    if (!state || !offer.sid) return;
    std::vector<std::string> trusted;
    for (const auto& phone : trusted_phones(app))
        if (auto fingerprint = phone_proof::key_fingerprint(phone.public_key)) trusted.push_back(*fingerprint);
    const auto now = unix_now();
    std::optional<e2e_sessions::ActivationRecord> record;
    {
        std::lock_guard guard(state->lock);
        phone_proof::prune_offers(state->pending_pairings, now);
        auto& pending = state->pending_pairings;
        auto it = std::find_if(pending.begin(), pending.end(), [&](const e2e_sessions::PendingPairing& p) {
            return p.revealed && p.revealed->sid == *offer.sid;
        });
        if (it == pending.end()) return;
        it->trusted = true;
        it->paired_at = paired_at;
        if (!it->phone_confirmed || std::find(trusted.begin(), trusted.end(), it->key_id) == trusted.end()) return;
        auto activated = e2e_sessions::activate_paired_session(*state, static_cast<std::size_t>(it - pending.begin()), now);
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
    auto phones = parse_phones(settings::get_string(app, PHONES_KEY));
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

    auto phones = parse_phones(settings::get_string(app, PHONES_KEY));
    if (!phones) return fail(LIST_UNREADABLE);

    if (has_key(*phones, offer.public_key)) {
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
            return phone_proof::key_fingerprint(phone.public_key) == *replaces;
        }))
        return fail(REPLACED_NOT_PAIRED);
    if (offer.version == 1 && !relay::legacy_relay_allowed(app)) return fail(OLDER_PHONE_APP);
    if (offer.version == 2 && !confirmed_now(app, offer, now)) return fail(CODE_NOT_CONFIRMED);

    std::vector<PinnedPhone> next;
    for (const auto& phone : *phones)
        if (phone.public_key != offer.public_key) next.push_back(phone);
    if (replaces) next = remove_phone(std::move(next), *replaces);
    PinnedPhone trusted{offer.public_key, offer.label, db::rfc3339_utc(rt::clock().now())};
    next.push_back(trusted);

    TRY(guarded_change(app, PHONES_KEY, phones_json(next)));

    if (replaces) {
        if (auto wiped = wipe_phone_sessions(app, *replaces); !wiped)
            log::warn(LOG, "[security_settings] the replaced phone's session could not be wiped: {}", wiped.error());
        audit::record_deferred(app, "phone_pairing", *replaces,
                               "replaced by " + phone_proof::key_fingerprint(offer.public_key).value_or(""), "unpaired");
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
            std::lock_guard guard(state->lock);
            for (const auto& sid : e2e_sessions::phones_with_fingerprint(*state, fingerprint))
                if (auto sealed = e2e_sessions::seal_for_phone(*state, sid, e2e::Channel::Relay, "e2e.revoked", util::uuid_v4(), "{}"))
                    revoked.push_back(std::move(*sealed));
        }
        if (auto relay_state = relay::relay_state(app))
            for (const auto& message : revoked) (void)relay::send_frame(*relay_state, message);
    }

    // An unreadable list is reset: unpairing any phone empties it.
    auto next = remove_phone(trusted_phones(app), fingerprint);
    TRY(guarded_removal(app, PHONES_KEY, phones_json(next)));

    if (auto wiped = wipe_phone_sessions(app, fingerprint); !wiped)
        log::warn(LOG, "[security_settings] the unpaired phone's session could not be wiped: {}", wiped.error());
    app.emit(PHONE_PAIRING_CHANGED, nullptr);
    return {};
}

}  // namespace qir::security_settings
