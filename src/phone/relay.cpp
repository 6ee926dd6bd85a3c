#include "phone/relay.hpp"

#include "core/encoding.hpp"
#include "core/json_depth.hpp"
#include "core/log.hpp"
#include "core/phone_crypto.hpp"
#include "core/util.hpp"
#include "phone/e2e_sessions.hpp"
#include "phone/pairing.hpp"
#include "phone/phone_push.hpp"
#include "phone/relay_message.hpp"
#include "protection/guarded_settings.hpp"
#include "protection/security_settings.hpp"
#include "shell/app.hpp"
#include "storage/audit.hpp"
#include "storage/keystore.hpp"
#include "storage/phone_keys.hpp"
#include "storage/settings.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <map>

namespace qir::relay {
namespace {

constexpr std::string_view LOG = "qir_desktop_lib::relay";
constexpr std::string_view NOT_CONNECTED = "Relay not connected";
constexpr std::string_view NO_LEGACY_KEY =
    "Relay payload encryption key is unavailable — refusing to send this in plaintext. Reconnect the relay, or check "
    "Settings → Connections for its status.";
constexpr std::string_view RETIRED =
    "Not sent: no phone is paired with end-to-end encryption, and the server-keyed relay is retired. Pair your phone "
    "again from QIR Mobile → Settings.";
constexpr std::string_view NOTHING_SEALED = "Not sent: the message could not be sealed for any paired phone.";
constexpr std::string_view PHONE_PAIRING_CHANGED = "phone-pairing-changed";
constexpr std::string_view RELAY_REFUSED = "relay-refused";
constexpr std::chrono::seconds REFUSAL_REPORT_GAP{60};

// A fresh device id that the settings store refused, so this process keeps one identity.
std::mutex KEPT_DEVICE_ID_LOCK;  // guards KEPT_DEVICE_ID
std::optional<std::string> KEPT_DEVICE_ID;

std::int64_t unix_seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(rt::clock().now().time_since_epoch()).count();
}

// True when the report is due now (and records it); false within a minute of the last one,
// and for a new key while the map is full of keys reported within the last minute.
bool refusal_report_due(RelayState& state, const std::string& key) {
    const auto now = rt::clock().steady_now();
    auto held = state.refusal_times.lock();
    auto& times = *held;
    if (auto it = times.find(key); it != times.end()) {
        if (now < it->second || now - it->second < REFUSAL_REPORT_GAP) return false;
        it->second = now;
        return true;
    }
    if (times.size() >= MAX_REFUSAL_KEYS)
        std::erase_if(times, [&](const auto& entry) { return now >= entry.second && now - entry.second >= REFUSAL_REPORT_GAP; });
    if (times.size() >= MAX_REFUSAL_KEYS) return false;
    times.emplace(key, now);
    return true;
}

}  // namespace

std::shared_ptr<RelayState> relay_state(shell::App& app) { return app.state().try_get<RelayState>(); }

std::string access_token(shell::App& app) {
    if (auto token = keystore::get_secret("auth.access_token"); token && !token->empty()) return *token;
    return settings::get_string(app, "auth_access_token").value_or("");
}

std::string device_id(shell::App& app) {
    if (auto stored = settings::get_string(app, "device_id")) return *stored;
    std::lock_guard guard(KEPT_DEVICE_ID_LOCK);
    if (!KEPT_DEVICE_ID) KEPT_DEVICE_ID = util::uuid_v4();
    if (settings::set_string(app, "device_id", *KEPT_DEVICE_ID)) {
        std::string stored = *KEPT_DEVICE_ID;
        KEPT_DEVICE_ID.reset();
        return stored;
    }
    return *KEPT_DEVICE_ID;
}

// ---- the legacy relay ----

bool legacy_disabled(shell::App& app) { return settings::get_string(app, "e2e_legacy_disabled") == "true"; }

bool legacy_relay_allowed(shell::App& app) {
    if (std::max<std::int64_t>(unix_seconds_now(), 0) >= LEGACY_CUTOFF_UNIX) return false;
    if (legacy_disabled(app)) return false;
    if (auto state = e2e_sessions::e2e_replay_state(app)) {
        auto held = state->lock();
        auto sessions = e2e_sessions::load_sessions(*held);
        if (!sessions || !(*sessions)->empty()) return false;
    }
    return true;
}

Result<void> send_legacy_encrypted(shell::App& app, std::string_view type, const std::optional<std::string>& target,
                                   const nlohmann::json& payload) {
    nlohmann::json frame{{"type", std::string(type)}};
    if (target) frame["target_device_id"] = *target;
    std::optional<LegacyKey> key;
    if (auto state = relay_state(app)) key = *state->legacy_key.lock();
    if (!key) return fail(std::string(NO_LEGACY_KEY));
    std::string plaintext;
    try {
        plaintext = payload.dump();
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
    std::array<std::uint8_t, 12> nonce{};
    if (!phone_crypto::random_bytes(nonce)) return fail("The secure random source failed.");
    auto sealed = phone_crypto::gcm_seal(*key, nonce, {}, phone_crypto::bytes_of(plaintext));
    phone_crypto::wipe(plaintext);
    phone_crypto::wipe(key->data(), key->size());
    if (!sealed) return fail("The payload could not be encrypted.");
    phone_crypto::Bytes wire(nonce.begin(), nonce.end());
    wire.insert(wire.end(), sealed->begin(), sealed->end());
    frame["payload"] = encoding::base64_encode(wire);
    frame["encrypted"] = true;
    auto state = relay_state(app);
    if (!state) return fail(std::string(NOT_CONNECTED));
    return ws_send(*state, frame.dump());
}

std::optional<nlohmann::json> open_legacy_payload(const RelayMessage& message, const std::optional<LegacyKey>& key) {
    if (!message.encrypted) {
        if (plain_frame_allowed(message.type, message.source_device_id)) return message.payload;
        return std::nullopt;
    }
    if (!key || !message.payload.is_string()) return std::nullopt;
    auto decoded = encoding::base64_decode(message.payload.get_ref<const std::string&>());
    if (!decoded || decoded->size() <= 12) return std::nullopt;
    auto bytes = phone_crypto::bytes_of(*decoded);
    auto plaintext = phone_crypto::gcm_open(*key, bytes.subspan(0, 12), {}, bytes.subspan(12));
    if (!plaintext) return std::nullopt;
    auto value = json_depth::parse(std::string_view(reinterpret_cast<const char*>(plaintext->data()), plaintext->size()));
    phone_crypto::wipe(*plaintext);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

bool plain_frame_allowed(std::string_view type, const std::optional<std::string>& source_device_id) {
    if ((type == "heartbeat.ack" || type == "device.status") && !source_device_id) return true;
    return type == "webhook.event" && source_device_id == "server";
}

void clear_legacy_keys(RelayState& state) {
    for (Locked<std::optional<LegacyKey>>* slot : {&state.legacy_key, &state.previous_legacy_key}) {
        auto key = slot->lock();
        if (*key) phone_crypto::wipe((*key)->data(), (*key)->size());
        key->reset();
    }
}

// ---- sending ----

bool is_connected(RelayState& state) {
    return *state.connected.lock();
}

Result<void> ws_send(RelayState& state, std::string_view text) {
    // Taken, not held: a write may wait on a slow relay, and pushes, the heartbeat and the
    // interface's sends must not wait behind it for the lock.
    std::shared_ptr<WsWriter> sender = *state.sender.lock();
    if (!sender) return fail(std::string(NOT_CONNECTED));
    return sender->write_text(text);
}

Result<void> send_frame(RelayState& state, const e2e_sessions::SealedMessage& message) {
    nlohmann::json frame{{"type", message.message_type},
                         {"target_device_id", message.phone_device_id},
                         {"encrypted", true},
                         {"payload", message.envelope}};
    return ws_send(state, frame.dump());
}

std::vector<std::string> session_targets(e2e_sessions::E2eSessions& state) {
    std::vector<std::string> sids;
    auto sessions = e2e_sessions::load_sessions(state);
    if (!sessions) return sids;
    for (const auto& [sid, session] : **sessions) sids.push_back(sid);
    return sids;
}

std::optional<e2e_sessions::SealedMessage> seal_for_session(e2e_sessions::E2eSessions& state, std::string_view type,
                                                            std::string_view payload_text, const std::string& sid) {
    auto sealed = e2e_sessions::seal_for_phone(state, sid, e2e::Channel::Relay, type, util::uuid_v4(), payload_text);
    if (!sealed) {
        log::warn(LOG, "[relay] could not seal {} for a session: {}", reported_type(type), sealed.error());
        return std::nullopt;
    }
    return std::move(*sealed);
}

Result<std::size_t> send_to_phones(shell::App& app, std::string_view type, const nlohmann::json& payload) {
    auto state = e2e_sessions::e2e_replay_state(app);
    std::vector<std::string> targets;
    if (state) {
        auto held = state->lock();
        targets = session_targets(*held);
    }
    const bool legacy = legacy_relay_allowed(app);
    if (targets.empty() && !legacy) return fail(std::string(RETIRED));
    if (targets.empty()) {
        TRY_VOID(send_legacy_encrypted(app, type, std::nullopt, payload));
        return std::size_t{1};
    }
    std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::vector<e2e_sessions::SealedMessage> frames;
    {
        auto held = state->lock();
        for (const auto& sid : targets)
            if (auto sealed = seal_for_session(*held, type, text, sid)) frames.push_back(std::move(*sealed));
    }
    phone_crypto::wipe(text);
    if (frames.empty()) return fail(std::string(NOTHING_SEALED));
    auto relay = relay_state(app);
    std::optional<std::string> first_error;
    std::size_t sent = 0;
    for (const auto& frame : frames) {
        auto result = relay ? send_frame(*relay, frame) : Result<void>(fail(std::string(NOT_CONNECTED)));
        if (result)
            ++sent;
        else if (!first_error)
            first_error = result.error();
    }
    if (first_error) return fail(*first_error);
    return sent;
}

// ---- inbound refusals ----

std::string reported_type(std::string_view type) {
    const bool plain = !type.empty() && std::all_of(type.begin(), type.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
    });
    if (!plain) return "invalid";
    return std::string(type.substr(0, 64));
}

void refuse_unknown_device(shell::App& app, std::string_view type, std::string_view reason,
                           const std::optional<std::string>& source_device_type) {
    const std::string shown_type = reported_type(type);
    // The source is outside text too: only a plain word reaches the log.
    const std::string source = source_device_type ? reported_type(*source_device_type) : "unknown device";
    log::warn(LOG, "[relay] refused {} from {} ({}): not delivered", shown_type, source, reason);
    auto state = relay_state(app);
    if (!state || !refusal_report_due(*state, shown_type + ":" + std::string(reason))) return;
    nlohmann::json event{{"message_type", shown_type},
                         {"reason", std::string(reason)},
                         {"source_device_type", source_device_type ? nlohmann::json(*source_device_type) : nlohmann::json()}};
    app.emit(std::string(RELAY_REFUSED), event);
}

// ---- pairing and activation ----

void dispatch_pairing(shell::App& app, const RelayMessage& message) {
    const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(unix_seconds_now(), 0));
    if (message.type == "phone_key.offer") {
        phone_proof::handle_pairing_frame(app, message.payload);
        return;
    }
    if (message.type == "pairing.reveal") {
        auto offer = e2e_sessions::handle_pairing_reveal(app, message.payload, now);
        if (!offer) {
            log::warn(LOG, "[phone_proof] pairing reveal refused: {}", e2e_sessions::debug_form(offer.error()));
            refuse_unknown_device(app, "pairing.reveal", e2e_sessions::reason_code(offer.error()), message.source_device_type);
            return;
        }
        (void)phone_proof::emit_pair_offer(app, *offer);  // an interface that is gone cannot be told
        return;
    }
    if (message.type == "pairing.confirm") {
        std::vector<std::string> trusted;
        for (const auto& phone : security_settings::trusted_phones(app))
            if (auto fingerprint = phone_keys::key_fingerprint(phone.public_key)) trusted.push_back(*fingerprint);
        auto state = e2e_sessions::e2e_replay_state(app);
        auto outcome = e2e_sessions::handle_pairing_confirm(state.get(), message.payload, trusted, now);
        using Kind = e2e_sessions::ConfirmOutcome::Kind;
        switch (outcome.kind) {
            case Kind::NoState:
                refuse_unknown_device(app, message.type, "no_session", message.source_device_type);
                return;
            case Kind::Error:
                refuse_unknown_device(app, message.type, e2e_sessions::reason_code(outcome.error), message.source_device_type);
                return;
            case Kind::Waiting:
                app.emit(std::string(PHONE_PAIRING_CHANGED), nullptr);
                return;
            case Kind::Activated:
                activate_e2e_session(app, *outcome.record);
                return;
        }
    }
}

void activate_e2e_session(shell::App& app, const e2e_sessions::ActivationRecord& record) {
    if (auto written = settings::set_string(app, "e2e_legacy_disabled", "true"); !written)
        log::warn(LOG, "[relay] could not record that legacy is off: {}", written.error());
    auto relay = relay_state(app);
    if (relay) clear_legacy_keys(*relay);
    audit::record_deferred(app, "e2e_session", record.key_id, record.label, "activated");
    for (const auto& sid : record.replaced) log::info(LOG, "[relay] e2e session {} replaced", sid);
    auto send = [&](const e2e_sessions::SealedMessage& message) {
        return relay ? send_frame(*relay, message) : Result<void>(fail(std::string(NOT_CONNECTED)));
    };
    if (auto sent = send(record.ready); !sent) log::warn(LOG, "[relay] could not send e2e.ready: {}", sent.error());
    if (record.first_rekey)
        if (auto sent = send(*record.first_rekey); !sent) log::warn(LOG, "[relay] could not start the first re-key: {}", sent.error());
    app.emit(std::string(PHONE_PAIRING_CHANGED), nullptr);
    (void)phone_push::resend_pending(app, "session ready");  // each outcome is logged there
}

}  // namespace qir::relay
