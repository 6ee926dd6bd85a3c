#include "phone/e2e_activation.hpp"

#include "core/encoding.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "phone/e2e_open.hpp"
#include "phone/protocol_labels.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <charconv>

namespace qir::e2e_sessions {
namespace {

constexpr const char* IDENTITY_ENTRY = "e2e.desktop_identity";
constexpr std::string_view IDENTITY_UNREADABLE =
    "End-to-end encryption is unavailable: this computer's identity key is unreadable. It is never replaced silently; pair "
    "your phone again after repairing the keychain.";
constexpr std::string_view NOT_REVEALED = "The pairing was not revealed.";
constexpr std::string_view ALREADY_ACTIVE = "That end-to-end session is already active.";
constexpr std::string_view EPOCH_EXHAUSTED = "The epoch counter is exhausted.";
constexpr std::string_view MALFORMED_ACK = "Malformed re-key acknowledgement.";
constexpr std::string_view NO_RANDOM = "The secure random source failed.";
constexpr std::string_view AGREEMENT_FAILED = "The key agreement failed.";

// The epoch a window or prompt key starts with ("8.relay", "8.42"); nothing when it does
// not start with a number.
std::optional<std::uint64_t> leading_epoch(std::string_view key) {
    std::uint64_t epoch = 0;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), epoch);
    if (ec != std::errc() || end == key.data()) return std::nullopt;
    return epoch;
}

Result<SealedMessage> seal_ready(E2eSessions& state, const std::string& sid, std::uint32_t epoch) {
    return seal_for_phone(state, sid, e2e::Channel::Relay, "e2e.ready", util::uuid_v4(), fmt::format("{{\"epoch\":{}}}", epoch));
}

// The replay entry of a fresh epoch: counters from 1 and empty windows on both channels.
void open_epoch(SessionReplay& replay, std::uint32_t epoch) {
    for (auto ch : {e2e::Channel::Relay, e2e::Channel::Job}) {
        replay.send[e2e::window_key(epoch, ch)] = 1;
        replay.recv[e2e::window_key(epoch, ch)] = fresh_window();
    }
    replay.sent_in_epoch = 0;
}

}  // namespace

Result<Key32> desktop_identity(const VaultAdapter& vault) {
    auto stored = vault.read(IDENTITY_ENTRY);
    if (!stored)
        return fail(fmt::format("End-to-end encryption is unavailable: the keychain could not be read ({}).", stored.error()));
    if (!*stored) {
        auto scalar = phone_crypto::generate_scalar();
        if (!scalar) return fail(std::string(NO_RANDOM));
        std::string hex = encoding::hex_encode(*scalar);
        auto written = vault.write(IDENTITY_ENTRY, hex);
        phone_crypto::wipe(hex);
        if (!written) return fail(written.error());
        return *scalar;
    }
    std::string& text = **stored;
    auto hex = unicode::trim_white_space(text);
    Key32 scalar{};
    bool ok = hex.size() % 2 == 0 && hex.size() / 2 >= 24 && hex.size() / 2 <= 32;
    if (ok) {
        // A shorter value is the same number without its leading zero bytes.
        const std::size_t offset = 32 - hex.size() / 2;
        ok = encoding::hex_decode_into(hex, std::span<std::uint8_t>(scalar).subspan(offset)) && phone_crypto::scalar_in_range(scalar);
    }
    phone_crypto::wipe(text);
    if (!ok) return fail(std::string(IDENTITY_UNREADABLE));
    return scalar;
}

Result<std::string> desktop_identity_public(const VaultAdapter& vault) {
    auto scalar = TRY(desktop_identity(vault));
    auto point = phone_crypto::public_point(scalar);
    if (!point) return fail(std::string(IDENTITY_UNREADABLE));
    return phone_crypto::public_key_text(*point);
}

Result<ActivationRecord> activate_paired_session(E2eSessions& state, std::size_t position, std::uint64_t now) {
    auto identity = TRY(desktop_identity(state.vault));
    if (position >= state.pending_pairings.size()) return fail(std::string(NOT_REVEALED));
    PendingPairing pairing = std::move(state.pending_pairings[position]);
    state.pending_pairings.erase(state.pending_pairings.begin() + static_cast<std::ptrdiff_t>(position));
    if (!pairing.revealed) return fail(std::string(NOT_REVEALED));
    const std::string sid = pairing.revealed->sid;

    auto sessions = TRY(load_sessions(state));
    if (sessions->contains(sid)) return fail(std::string(ALREADY_ACTIVE));

    auto shared = phone_crypto::ecdh(identity, pairing.phone_ka_point);
    if (!shared) return fail(std::string(AGREEMENT_FAILED));
    const Key32 rk = hkdf_sha256(pairing.revealed->digest, *shared, fmt::format("{} root\nsid={}\nepoch=0", protocol_labels::E2E, sid));

    ActivationRecord record;
    record.sid = sid;
    record.key_id = pairing.key_id;
    record.label = pairing.label;
    // A new pairing of the same phone replaces its old session.
    for (const auto& old : phones_with_fingerprint(state, pairing.key_id)) {
        if (old == sid) continue;
        TRY_VOID(delete_session(state, old));
        record.replaced.push_back(old);
    }
    state.pending_rekeys.erase(sid);

    StoredSession session;
    session.phone_fp = pairing.key_id;
    session.phone_device_id = pairing.phone_device_id;
    session.label = pairing.label;
    session.desktop_id = pairing.desktop_id;
    session.epoch = 0;
    session.rk = rk;
    session.activated_at = now;
    session.rotated_at = now;
    state.sessions->insert_or_assign(sid, std::move(session));
    TRY_VOID(store_session(state, sid));
    TRY_VOID(write_session_index(state));

    SessionReplay replay;
    open_epoch(replay, 0);
    state.replay.sessions[sid] = std::move(replay);
    TRY_VOID(save_replay_state(state.replay, state.path));

    record.ready = TRY(seal_ready(state, sid, 0));
    if (auto rekey = start_rekey(state, sid, now))
        record.first_rekey = std::move(*rekey);
    else
        log::warn(LOG, "[e2e] the first re-key of a new session could not start: {}", rekey.error());
    return record;
}

Result<SealedMessage> start_rekey(E2eSessions& state, const std::string& sid, std::uint64_t now) {
    auto ephemeral = phone_crypto::generate_scalar();
    if (!ephemeral) return fail(std::string(NO_RANDOM));
    auto sessions = TRY(load_sessions(state));
    auto found = sessions->find(sid);
    if (found == sessions->end()) return fail(std::string(NO_SESSION));
    if (found->second.epoch == UINT32_MAX) return fail(std::string(EPOCH_EXHAUSTED));
    const std::uint32_t epoch = found->second.epoch + 1;
    auto point = phone_crypto::public_point(*ephemeral);
    if (!point) return fail(std::string(NO_RANDOM));
    const std::string desktop_eph = phone_crypto::public_key_text(*point);
    nlohmann::ordered_json plaintext{{"epoch", epoch}, {"desktop_eph", desktop_eph}};
    auto sealed = TRY(seal_for_phone(state, sid, e2e::Channel::Relay, "e2e.rekey", util::uuid_v4(), plaintext.dump()));
    state.pending_rekeys.insert_or_assign(sid, PendingRekey{desktop_eph, *ephemeral, now, epoch});
    return sealed;
}

RekeyAck handle_rekey_ack(shell::App& app, const std::string& sid, const nlohmann::json& value) {
    auto state = e2e_replay_state(app);
    if (!state) return RekeyAck{RekeyAck::Kind::NoState, std::nullopt, {}};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(rt::clock().now().time_since_epoch()).count();
    auto held = state->lock();
    return handle_rekey_ack(*held, sid, value, seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds));
}

RekeyAck handle_rekey_ack(E2eSessions& state, const std::string& sid, const nlohmann::json& value, std::uint64_t now) {
    auto failed = [](std::string error) { return RekeyAck{RekeyAck::Kind::Failed, std::nullopt, std::move(error)}; };
    const RekeyAck ignored{RekeyAck::Kind::Ignored, std::nullopt, {}};
    if (!value.is_object()) return failed(std::string(MALFORMED_ACK));
    auto epoch_it = value.find("epoch");
    auto desktop_it = value.find("desktop_eph");
    auto phone_it = value.find("phone_eph");
    if (epoch_it == value.end() || !epoch_it->is_number_integer() || epoch_it->get<std::int64_t>() < 0 ||
        epoch_it->get<std::uint64_t>() > UINT32_MAX ||
        desktop_it == value.end() || !desktop_it->is_string() || phone_it == value.end() || !phone_it->is_string())
        return failed(std::string(MALFORMED_ACK));
    const auto ack_epoch = static_cast<std::uint32_t>(epoch_it->get<std::uint64_t>());
    const std::string& desktop_eph = desktop_it->get_ref<const std::string&>();
    const std::string& phone_eph = phone_it->get_ref<const std::string&>();
    auto phone_point = phone_crypto::read_public_key(phone_eph);
    if (!phone_point) return failed(std::string(MALFORMED_ACK));

    auto pending = state.pending_rekeys.find(sid);
    if (pending == state.pending_rekeys.end() || pending->second.epoch != ack_epoch || pending->second.desktop_eph != desktop_eph)
        return ignored;
    auto sessions = load_sessions(state);
    if (!sessions) return failed(sessions.error());
    auto found = state.sessions->find(sid);
    if (found == state.sessions->end()) return failed(std::string(NO_SESSION));
    StoredSession& session = found->second;
    if (session.epoch == UINT32_MAX || ack_epoch != session.epoch + 1) return ignored;

    const Key32 secret = pending->second.secret;
    state.pending_rekeys.erase(pending);
    auto shared = phone_crypto::ecdh(secret, *phone_point);
    if (!shared) return failed(std::string(AGREEMENT_FAILED));
    const Key32 rk = hkdf_sha256(session.rk, *shared,
                                 fmt::format("{} rekey\nsid={}\nepoch={}\ndesktop_eph={}\nphone_eph={}", protocol_labels::E2E, sid,
                                             ack_epoch, desktop_eph, phone_eph));
    session.prev_epoch = session.epoch;
    session.prev_rk = session.rk;
    session.rk = rk;
    session.epoch = ack_epoch;
    session.rotated_at = now;
    if (auto stored = store_session(state, sid); !stored) return failed(stored.error());

    // Only the previous epoch stays open: its windows and prompts are kept, older ones go.
    auto& replay = state.replay.sessions[sid];
    replay.send.clear();
    const std::uint64_t keep_from = ack_epoch - 1;
    std::erase_if(replay.recv, [&](const auto& entry) {
        auto epoch = leading_epoch(entry.first);
        return !epoch || *epoch < keep_from;
    });
    std::erase_if(replay.prompts, [&](const auto& entry) {
        auto epoch = leading_epoch(entry.first);
        return !epoch || *epoch < keep_from;
    });
    open_epoch(replay, ack_epoch);
    if (auto saved = save_replay_state(state.replay, state.path); !saved) return failed(saved.error());

    auto ready = seal_ready(state, sid, ack_epoch);
    if (!ready) return failed(ready.error());
    return RekeyAck{RekeyAck::Kind::Ready, std::move(*ready), {}};
}

bool rekey_due(E2eSessions& state, const std::string& sid, std::uint64_t now) {
    auto sessions = load_sessions(state);
    if (!sessions) return false;
    auto found = (*sessions)->find(sid);
    if (found == (*sessions)->end()) return false;
    if (auto pending = state.pending_rekeys.find(sid); pending != state.pending_rekeys.end()) {
        const std::uint64_t started = pending->second.started_at;
        if (now >= started && now - started < REKEY_RETRY_SECS) return false;
    }
    const StoredSession& session = found->second;
    const std::uint64_t until =
        session.rotated_at > UINT64_MAX - REKEY_INTERVAL_SECS ? UINT64_MAX : session.rotated_at + REKEY_INTERVAL_SECS;
    auto replay = state.replay.sessions.find(sid);
    const bool has_window = replay != state.replay.sessions.end() &&
                            e2e::replay_window_for(replay->second, session.epoch, e2e::Channel::Relay) != nullptr;
    const bool sent_few = replay == state.replay.sessions.end() || replay->second.sent_in_epoch < REKEY_MESSAGE_LIMIT;
    return !(session.epoch != 0 && now < until && has_window && sent_few);
}

}  // namespace qir::e2e_sessions
