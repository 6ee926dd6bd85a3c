#include "phone/e2e_sessions.hpp"

#include "core/encoding.hpp"
#include "core/file_read.hpp"
#include "core/fs_atomic.hpp"
#include "core/json_depth.hpp"
#include "core/json_member.hpp"
#include "core/json_strict.hpp"
#include "phone/protocol_labels.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "core/log.hpp"
#include "storage/keystore.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace qir::e2e_sessions {
namespace {

constexpr std::string_view REPLAY_UNREADABLE = "The replay state is unreadable.";
constexpr const char* REPLAY_UNREADABLE_LOG = "[e2e] replay state unreadable; inbound frames are refused until each session re-keys";
constexpr std::string_view SESSIONS_UNREADABLE = "The end-to-end session list is unreadable.";
constexpr std::string_view NO_SUCH_SESSION = "No such session.";
constexpr std::string_view COUNTER_EXHAUSTED = "The send counter is exhausted; rotate the keys.";
constexpr const char* INDEX_ENTRY = "e2e.sessions";
constexpr const char* SESSION_ENTRY_PREFIX = "e2e.session.";

// The three records of the replay file: the file itself, a session's record
// (sessions.<sid>) and a window (sessions.<sid>.recv.<key>); the maps between them are not.
bool is_replay_record(std::span<const json_strict::Level> s) {
    if (s.size() == 1) return s[0].object;
    if (s.size() == 3) return s[0].object && s[0].key == "sessions" && s[1].object && s[2].object;
    if (s.size() == 5)
        return s[0].object && s[0].key == "sessions" && s[1].object && s[2].object && s[2].key == "recv" &&
               s[3].object && s[4].object;
    return false;
}

bool is_session_record(std::span<const json_strict::Level> s) { return s.size() == 1 && s[0].object; }

// Parses `text` when no record lists a member twice; null for anything unreadable.
nlohmann::json parse_strict(std::string_view text, json_strict::IsRecord is_record) {
    if (!json_strict::members_unique(text, is_record)) return nullptr;
    return json_depth::parse(text);
}

std::optional<std::uint64_t> read_u64(const nlohmann::json& value) {
    if (!value.is_number_unsigned()) return std::nullopt;
    return value.get<std::uint64_t>();
}

std::optional<ReplayWindow> read_window(const nlohmann::json& value) {
    if (!value.is_object() || !value.contains("high") || !value.contains("seen")) return std::nullopt;
    ReplayWindow window;
    auto high = read_u64(value["high"]);
    if (!high || !value["seen"].is_array()) return std::nullopt;
    window.high = *high;
    for (const auto& word : value["seen"]) {
        auto bits = read_u64(word);
        if (!bits) return std::nullopt;
        window.seen.push_back(*bits);
    }
    return window;
}

std::optional<SessionReplay> read_session_replay(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    for (const char* member : {"send", "recv", "prompts", "sent_in_epoch"})
        if (!value.contains(member)) return std::nullopt;
    const auto& send = value["send"];
    const auto& recv = value["recv"];
    const auto& prompts = value["prompts"];
    if (!send.is_object() || !recv.is_object() || !prompts.is_object()) return std::nullopt;
    SessionReplay record;
    for (const auto& [key, counter] : send.items()) {
        auto next = read_u64(counter);
        if (!next) return std::nullopt;
        record.send[key] = *next;
    }
    for (const auto& [key, window] : recv.items()) {
        auto read = read_window(window);
        if (!read) return std::nullopt;
        record.recv[key] = std::move(*read);
    }
    for (const auto& [key, job] : prompts.items()) {
        if (!job.is_string()) return std::nullopt;
        record.prompts[key] = job.get<std::string>();
    }
    auto sent = read_u64(value["sent_in_epoch"]);
    if (!sent) return std::nullopt;
    record.sent_in_epoch = *sent;
    return record;
}

std::optional<Key32> read_key(const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& hex = value.get_ref<const std::string&>();
    Key32 key{};
    if (hex.size() != 64 || !encoding::hex_decode_into(hex, key)) return std::nullopt;
    return key;
}

// The root keys' hexadecimal texts inside a parsed session, wiped before the value goes.
void wipe_key_texts(nlohmann::json& value) {
    if (!value.is_object()) return;
    for (const char* name : {"rk", "prev_rk"})
        if (auto it = value.find(name); it != value.end() && it->is_string()) phone_crypto::wipe(it->get_ref<std::string&>());
}

std::optional<std::uint32_t> read_u32(const nlohmann::json& value) {
    auto wide = read_u64(value);
    if (!wide || *wide > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*wide);
}

std::optional<StoredSession> read_session_value(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    auto member = [&](const char* name) -> const nlohmann::json& {
        static const nlohmann::json absent;
        auto it = value.find(name);
        return it == value.end() ? absent : *it;
    };
    StoredSession session;
    auto phone_fp = json_member::text(value, "phone_fp");
    auto phone_device_id = json_member::text(value, "phone_device_id");
    auto label = json_member::text(value, "label");
    auto desktop_id = json_member::text(value, "desktop_id");
    auto epoch = read_u32(member("epoch"));
    auto rk = read_key(member("rk"));
    auto activated_at = read_u64(member("activated_at"));
    auto rotated_at = read_u64(member("rotated_at"));
    if (!phone_fp || !phone_device_id || !label || !desktop_id || !epoch || !rk || !activated_at || !rotated_at)
        return std::nullopt;
    const auto& prev_epoch = member("prev_epoch");
    const auto& prev_rk = member("prev_rk");
    if (prev_epoch.is_null() != prev_rk.is_null()) return std::nullopt;
    if (!prev_epoch.is_null()) {
        session.prev_epoch = read_u32(prev_epoch);
        session.prev_rk = read_key(prev_rk);
        if (!session.prev_epoch || !session.prev_rk) return std::nullopt;
    }
    session.phone_fp = std::move(*phone_fp);
    session.phone_device_id = std::move(*phone_device_id);
    session.label = std::move(*label);
    session.desktop_id = std::move(*desktop_id);
    session.epoch = *epoch;
    session.rk = *rk;
    session.activated_at = *activated_at;
    session.rotated_at = *rotated_at;
    return session;
}

std::optional<StoredSession> read_stored_session(std::string_view text) {
    auto value = parse_strict(text, is_session_record);
    auto session = read_session_value(value);
    wipe_key_texts(value);
    return session;
}

void append_json_text(std::string& out, std::string_view text) {
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_key(std::string& out, const Key32& key) {
    out += '"';
    std::string hex = encoding::hex_encode(key);
    out += hex;
    phone_crypto::wipe(hex);
    out += '"';
}

// The stored form, members in their fixed order; the caller wipes the text.
std::string session_json(const StoredSession& s) {
    std::string out;
    out.reserve(1024);  // one buffer, so no stale copy of a key is left behind by a reallocation
    out += "{\"phone_fp\":";
    append_json_text(out, s.phone_fp);
    out += ",\"phone_device_id\":";
    append_json_text(out, s.phone_device_id);
    out += ",\"label\":";
    append_json_text(out, s.label);
    out += ",\"desktop_id\":";
    append_json_text(out, s.desktop_id);
    out += ",\"epoch\":" + std::to_string(s.epoch);
    out += ",\"rk\":";
    append_key(out, s.rk);
    out += ",\"prev_epoch\":";
    out += s.prev_epoch ? std::to_string(*s.prev_epoch) : "null";
    out += ",\"prev_rk\":";
    if (s.prev_rk)
        append_key(out, *s.prev_rk);
    else
        out += "null";
    out += ",\"activated_at\":" + std::to_string(s.activated_at);
    out += ",\"rotated_at\":" + std::to_string(s.rotated_at) + "}";
    return out;
}

std::uint64_t unix_millis_now() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rt::clock().now().time_since_epoch()).count();
    return ms < 1 ? 1 : static_cast<std::uint64_t>(ms);
}

}  // namespace

Result<ReplayFile> parse_replay_file(std::string_view text) {
    auto value = parse_strict(text, is_replay_record);
    if (!value.is_object() || !value.contains("sessions") || !value["sessions"].is_object())
        return fail(std::string(REPLAY_UNREADABLE));
    ReplayFile file;
    for (const auto& [sid, record] : value["sessions"].items()) {
        auto read = read_session_replay(record);
        if (!read) return fail(std::string(REPLAY_UNREADABLE));
        file.sessions[sid] = std::move(*read);
    }
    return file;
}

ReplayWindow fresh_window() { return ReplayWindow{0, std::vector<std::uint64_t>(e2e::WINDOW_WORDS, 0)}; }

std::string replay_file_json(const ReplayFile& file) {
    nlohmann::ordered_json sessions = nlohmann::ordered_json::object();
    for (const auto& [sid, record] : file.sessions) {
        nlohmann::ordered_json send = nlohmann::ordered_json::object();
        for (const auto& [key, counter] : record.send) send[key] = counter;
        nlohmann::ordered_json recv = nlohmann::ordered_json::object();
        for (const auto& [key, window] : record.recv) {
            nlohmann::ordered_json w;
            w["high"] = window.high;
            w["seen"] = window.seen;
            recv[key] = std::move(w);
        }
        nlohmann::ordered_json prompts = nlohmann::ordered_json::object();
        for (const auto& [key, job] : record.prompts) prompts[key] = job;
        nlohmann::ordered_json entry;
        entry["send"] = std::move(send);
        entry["recv"] = std::move(recv);
        entry["prompts"] = std::move(prompts);
        entry["sent_in_epoch"] = record.sent_in_epoch;
        sessions[sid] = std::move(entry);
    }
    nlohmann::ordered_json root;
    root["sessions"] = std::move(sessions);
    return root.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A sibling temporary file, then a rename, so a crash leaves either the old or the new state.
Result<void> save_replay_state(const ReplayFile& replay, const std::optional<std::filesystem::path>& path) {
    if (!path) return {};
    std::error_code ec;
    if (auto folder = path->parent_path(); !folder.empty()) {
        std::filesystem::create_directories(folder, ec);
        if (ec) return fail(ec.message());
    }
    auto written = fs_atomic::write_file(*path, replay_file_json(replay), 0600);
    if (!written) return fail("Could not write the replay state: " + written.error());
    return {};
}

Result<std::optional<std::string>> vault_read(const std::string& name) { return keystore::read_secret(name); }
Result<void> vault_write(const std::string& name, const std::string& value) { return keystore::set_secret(name, value); }
Result<void> vault_remove(const std::string& name) { return keystore::remove_secret(name); }
VaultAdapter vault_adapter() { return VaultAdapter{vault_read, vault_write, vault_remove}; }

std::shared_ptr<E2eReplayState> e2e_replay_state(shell::App& app) { return app.state().try_get<E2eReplayState>(); }

std::shared_ptr<E2eReplayState> load_replay_state(const std::filesystem::path& data_dir) {
    std::optional<std::filesystem::path> path;
    std::optional<ReplayFile> records;
    if (!data_dir.empty()) {
        path = data_dir / REPLAY_FILE_NAME;
        if (auto text = file_read::read_own(*path)) {
            auto parsed = parse_replay_file(*text);
            if (parsed)
                records = std::move(*parsed);
            else
                log::warn(LOG, REPLAY_UNREADABLE_LOG);
        }
    }
    return std::make_shared<E2eReplayState>(std::move(path), std::move(records), vault_adapter());
}

Result<const SessionMap*> load_sessions(E2eSessions& state) {
    if (state.sessions) return &*state.sessions;
    auto index_text = TRY(state.vault.read(INDEX_ENTRY));
    std::vector<std::string> sids;
    if (index_text) {
        auto index = json_depth::parse(*index_text);
        if (!index.is_array()) return fail(std::string(SESSIONS_UNREADABLE));
        for (const auto& sid : index) {
            if (!sid.is_string()) return fail(std::string(SESSIONS_UNREADABLE));
            sids.push_back(sid.get<std::string>());
        }
    }
    SessionMap loaded;
    for (const auto& sid : sids) {
        auto text = TRY(state.vault.read(SESSION_ENTRY_PREFIX + sid));
        if (!text) continue;
        auto session = read_stored_session(*text);
        keystore::wipe(*text);
        if (!session) {
            log::warn(LOG, "[e2e] session {} is unreadable and is ignored", sid);
            continue;
        }
        loaded.insert_or_assign(sid, std::move(*session));
    }
    state.sessions = std::move(loaded);
    return &*state.sessions;
}

Result<void> store_session(E2eSessions& state, const std::string& sid) {
    if (!state.sessions) return fail(std::string(NO_SUCH_SESSION));
    auto it = state.sessions->find(sid);
    if (it == state.sessions->end()) return fail(std::string(NO_SUCH_SESSION));
    std::string text = session_json(it->second);
    auto written = state.vault.write(SESSION_ENTRY_PREFIX + sid, text);
    phone_crypto::wipe(text);
    return written;
}

Result<void> write_session_index(E2eSessions& state) {
    nlohmann::json index = nlohmann::json::array();
    if (state.sessions)
        for (const auto& [sid, session] : *state.sessions) index.push_back(sid);
    return state.vault.write(INDEX_ENTRY, index.dump());
}

std::vector<std::string> phones_with_fingerprint(E2eSessions& state, std::string_view fingerprint) {
    std::vector<std::string> sids;
    auto sessions = load_sessions(state);
    if (!sessions) return sids;
    for (const auto& [sid, session] : **sessions)
        if (session.phone_fp == fingerprint) sids.push_back(sid);
    return sids;  // the map keeps them in ascending byte order
}

std::optional<std::string> session_phone_fp(E2eSessions& state, const std::string& sid) {
    auto sessions = load_sessions(state);
    if (!sessions) return std::nullopt;
    auto it = (*sessions)->find(sid);
    if (it == (*sessions)->end()) return std::nullopt;
    return it->second.phone_fp;
}

Result<void> delete_session(E2eSessions& state, const std::string& sid) {
    state.pending_rekeys.erase(sid);
    TRY(load_sessions(state));
    if (state.sessions->erase(sid) > 0) {
        TRY(state.vault.remove(SESSION_ENTRY_PREFIX + sid));
        TRY(write_session_index(state));
    }
    if (state.replay.sessions.erase(sid) > 0) TRY(save_replay_state(state.replay, state.path));
    return {};
}

// ---- keys ----

Key32 hkdf_sha256(phone_crypto::ByteView salt, phone_crypto::ByteView ikm, std::string_view info) {
    Key32 out{};
    auto derived = phone_crypto::hkdf(salt, ikm, phone_crypto::bytes_of(info), out.size());
    if (!derived) {
        // Only a broken cryptographic library gets here. Going on would seal under a key
        // anyone could compute, so the process stops instead.
        log::error(LOG, "[e2e] key derivation failed: {}", derived.error());
        std::abort();
    }
    std::copy(derived->begin(), derived->end(), out.begin());
    phone_crypto::wipe(*derived);
    return out;
}

Key32 message_key(const Key32& rk, std::string_view sid, std::uint32_t epoch, e2e::Direction dir) {
    const Key32 zero_salt{};
    std::string info = fmt::format("{} key\nsid={}\nepoch={}\ndir={}", protocol_labels::E2E, sid, epoch, e2e::direction_word(dir));
    return hkdf_sha256(zero_salt, rk, info);
}

std::optional<Key32> message_key_for_epoch(const StoredSession& session, std::string_view sid, std::uint32_t epoch,
                                           e2e::Direction dir) {
    if (epoch == session.epoch) return message_key(session.rk, sid, epoch, dir);
    if (session.prev_epoch && *session.prev_epoch == epoch && session.prev_rk)
        return message_key(*session.prev_rk, sid, epoch, dir);
    return std::nullopt;
}

Result<SealedMessage> seal_for_phone(E2eSessions& state, const std::string& sid, e2e::Channel channel,
                                     std::string_view message_type, std::string_view ref, std::string_view plaintext) {
    auto sessions = TRY(load_sessions(state));
    auto found = sessions->find(sid);
    if (found == sessions->end()) return fail(std::string(NO_SESSION));
    const StoredSession& session = found->second;
    const Key32 key = message_key(session.rk, sid, session.epoch, e2e::Direction::D2P);

    auto& replay = state.replay.sessions[sid];
    const std::string send_key = e2e::window_key(session.epoch, channel);
    // Without a stored counter (a lost replay file) the clock in milliseconds is above any
    // counter used before, so no counter is ever sealed twice under one key.
    auto stored = replay.send.find(send_key);
    const std::uint64_t counter = stored != replay.send.end() ? stored->second : unix_millis_now();
    if (counter > e2e::MAX_COUNTER) return fail(std::string(COUNTER_EXHAUSTED));
    replay.send[send_key] = counter + 1;
    ++replay.sent_in_epoch;
    TRY_VOID(save_replay_state(state.replay, state.path));

    e2e::EnvelopeHeader header{sid, session.epoch, e2e::Direction::D2P, channel, std::string(message_type), std::string(ref), counter};
    auto envelope = TRY(e2e::seal_envelope(key, header, phone_crypto::bytes_of(plaintext)));
    return SealedMessage{sid, session.phone_device_id, std::string(message_type), e2e::envelope_to_text(envelope)};
}

}  // namespace qir::e2e_sessions
