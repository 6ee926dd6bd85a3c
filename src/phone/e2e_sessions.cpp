#include "phone/e2e_sessions.hpp"

#include "core/fs_atomic.hpp"
#include "core/json_depth.hpp"
#include "core/json_strict.hpp"
#include "phone/phone_proof.hpp"
#include "shell/app.hpp"
#include "core/log.hpp"
#include "storage/keystore.hpp"

#include <nlohmann/json.hpp>

namespace qir::e2e_sessions {
namespace {

constexpr std::string_view LOG = "qir_desktop_lib::e2e_sessions";
constexpr std::string_view REPLAY_UNREADABLE = "The replay state is unreadable.";
constexpr std::string_view SESSIONS_UNREADABLE = "The end-to-end session list is unreadable.";
constexpr std::string_view NO_SESSION = "No end-to-end session for that phone.";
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

// The file form: compact, maps in ascending byte order, records in their fixed member order.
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
    return root.dump();
}

// Writes the whole replay state over the file (a sibling temporary file, then a rename, so a
// crash leaves either the old or the new state). Without a path nothing is written.
Result<void> save_replay_state(const E2eReplayState& state) {
    if (!state.path) return {};
    std::error_code ec;
    if (auto folder = state.path->parent_path(); !folder.empty()) {
        std::filesystem::create_directories(folder, ec);
        if (ec) return fail(ec.message());
    }
    auto written = fs_atomic::write_file(*state.path, replay_file_json(state.replay), 0600);
    if (!written) return fail("Could not write the replay state: " + written.error());
    return {};
}

std::optional<Key32> read_key(const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& hex = value.get_ref<const std::string&>();
    if (hex.size() != 64) return std::nullopt;
    Key32 key{};
    for (std::size_t i = 0; i < 32; ++i) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return key;
}

std::optional<std::uint32_t> read_u32(const nlohmann::json& value) {
    auto wide = read_u64(value);
    if (!wide || *wide > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*wide);
}

std::optional<StoredSession> read_stored_session(std::string_view text) {
    auto value = parse_strict(text, is_session_record);
    if (!value.is_object()) return std::nullopt;
    auto text_member = [&](const char* name) -> std::optional<std::string> {
        auto it = value.find(name);
        if (it == value.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto member = [&](const char* name) -> const nlohmann::json& {
        static const nlohmann::json absent;
        auto it = value.find(name);
        return it == value.end() ? absent : *it;
    };
    StoredSession session;
    auto phone_fp = text_member("phone_fp");
    auto phone_device_id = text_member("phone_device_id");
    auto label = text_member("label");
    auto desktop_id = text_member("desktop_id");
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

Result<void> write_session_index(E2eReplayState& state) {
    nlohmann::json index = nlohmann::json::array();
    for (const auto& [sid, session] : *state.sessions) index.push_back(sid);
    return state.vault.write(INDEX_ENTRY, index.dump());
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

Result<std::optional<std::string>> vault_read(const std::string& name) { return keystore::read_secret(name); }
Result<void> vault_write(const std::string& name, const std::string& value) { return keystore::set_secret(name, value); }
Result<void> vault_remove(const std::string& name) { return keystore::remove_secret(name); }
VaultAdapter vault_adapter() { return VaultAdapter{vault_read, vault_write, vault_remove}; }

std::shared_ptr<E2eReplayState> e2e_replay_state(shell::App& app) { return app.state().try_get<E2eReplayState>(); }

Result<const SessionMap*> load_sessions(E2eReplayState& state) {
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

std::vector<std::string> phones_with_fingerprint(E2eReplayState& state, std::string_view fingerprint) {
    std::vector<std::string> sids;
    auto sessions = load_sessions(state);
    if (!sessions) return sids;
    for (const auto& [sid, session] : **sessions)
        if (session.phone_fp == fingerprint) sids.push_back(sid);
    return sids;  // the map keeps them in ascending byte order
}

Result<void> delete_session(E2eReplayState& state, const std::string& sid) {
    TRY(load_sessions(state));
    if (state.sessions->erase(sid) > 0) {
        TRY(state.vault.remove(SESSION_ENTRY_PREFIX + sid));
        TRY(write_session_index(state));
    }
    if (state.replay.sessions.erase(sid) > 0) TRY(save_replay_state(state));
    return {};
}

bool offer_confirmed_by_phone(E2eReplayState& state, std::string_view sid, std::uint64_t now) {
    phone_proof::prune_offers(state.pending_pairings, now);
    for (const auto& pending : state.pending_pairings)
        if (pending.revealed && pending.revealed->sid == sid) return pending.phone_confirmed;
    return false;
}

Result<SealedMessage> seal_for_phone(E2eReplayState& state, const std::string& sid, std::string_view, std::string_view) {
    auto sessions = TRY(load_sessions(state));
    if (!sessions->contains(sid)) return fail(std::string(NO_SESSION));
    return fail("Sealing messages for a phone is not available yet.");
}

Result<std::string> activate_paired_session(E2eReplayState&, std::size_t, std::uint64_t) {
    return fail("Activating an end-to-end session is not available yet.");
}

}  // namespace qir::e2e_sessions
