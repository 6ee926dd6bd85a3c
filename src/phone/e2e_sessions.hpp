#pragma once
// End-to-end sessions with paired phones: the sessions stored in the vault, the pairings
// waiting for both sides' confirmation, the re-keys waiting for the phone's answer, the
// replay state that keeps send counters and receive windows across restarts in
// "e2e_replay.json", the key schedule, and this computer's identity key.
//
// Locking: the state (E2eSessions) is reached only through the guard of E2eReplayState, and
// every operation here works on a guarded state for the whole operation (vault reads and
// writes and the replay-file write happen under it, so counters and windows change in one
// order). Never hold the guard across a relay send or an owner prompt: operations return
// sealed messages, and the caller sends them after releasing the guard.
#include "core/locked.hpp"
#include "core/phone_crypto.hpp"
#include "core/result.hpp"
#include "phone/e2e.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::e2e_sessions {

// The log target and the one refusal text that every part of the module shares.
inline constexpr std::string_view LOG = "qir_desktop_lib::e2e_sessions";
inline constexpr std::string_view NO_SESSION = "No end-to-end session for that phone.";

// ---- replay state ----

inline constexpr const char* REPLAY_FILE_NAME = "e2e_replay.json";

// The receive window of one epoch and channel: bit i of `seen` (word i / 64, bit i % 64 from
// the least significant) set means counter high - i was accepted. Only sixteen words make a
// usable window; other lengths are kept as read.
struct ReplayWindow {
    std::uint64_t high = 0;
    std::vector<std::uint64_t> seen;
    bool operator==(const ReplayWindow&) const = default;
};
ReplayWindow fresh_window();

// One session's replay record. Window keys are "<epoch>.<channel>" ("12.relay", "12.job");
// prompt keys "<epoch>.<counter>".
struct SessionReplay {
    std::map<std::string, std::uint64_t> send;  // next counter to seal with
    std::map<std::string, ReplayWindow> recv;
    std::map<std::string, std::string> prompts;  // job id whose sealed prompt was accepted
    std::uint64_t sent_in_epoch = 0;
    bool operator==(const SessionReplay&) const = default;
};

// The whole replay file: session id -> record.
struct ReplayFile {
    std::map<std::string, SessionReplay> sessions;
    bool operator==(const ReplayFile&) const = default;
};

// Reads the text of "e2e_replay.json". "sessions" and every member of a session record and of
// a window are required; a member of those records given twice is an error; a key repeated
// inside one of the maps keeps its last value; unknown members are ignored; numbers must be
// unsigned 64-bit integers.
Result<ReplayFile> parse_replay_file(std::string_view text);
// The file form: compact, maps in ascending byte order, records in their fixed member order.
std::string replay_file_json(const ReplayFile& file);
// Writes the whole state over the file; without a path nothing is written. Fails with
// "Could not write the replay state: {}" (or the folder's own error).
Result<void> save_replay_state(const ReplayFile& replay, const std::optional<std::filesystem::path>& path);

// ---- sessions ----

using Key32 = phone_crypto::Secret32;

// One session with one paired phone, stored as the vault entry "e2e.session.<sid>".
struct StoredSession {
    std::string phone_fp;         // the fingerprint of the phone's identity key
    std::string phone_device_id;  // the phone's relay device id
    std::string label;
    std::string desktop_id;       // this computer's relay device id at pairing time
    std::uint32_t epoch = 0;
    Key32 rk{};
    std::optional<std::uint32_t> prev_epoch;
    std::optional<Key32> prev_rk;  // present exactly when prev_epoch is
    std::uint64_t activated_at = 0;
    std::uint64_t rotated_at = 0;
};

using SessionMap = std::map<std::string, StoredSession>;  // by session id

// A version-2 pairing between the phone's offer and the session it creates.
struct PendingPairing {
    struct Revealed {
        std::string sid;
        Key32 digest{};  // D, the SHA-256 of the pairing transcript
    };
    std::string phone_key;     // identity key, base64
    std::string key_id;        // fingerprint of phone_key
    std::string phone_ka_key;  // key-agreement key, base64
    phone_crypto::Point phone_ka_point{};
    std::string phone_device_id;
    std::string label;
    std::string desktop_id;
    std::optional<Revealed> revealed;
    std::optional<std::string> paired_at;  // set when the desktop user trusted the phone
    Key32 commitment{};
    Key32 desktop_nonce{};
    std::uint64_t received_at = 0;  // Unix seconds
    bool trusted = false;
    bool phone_confirmed = false;
};

// A re-key sent to the phone and not yet acknowledged (memory only).
struct PendingRekey {
    std::string desktop_eph;  // this computer's ephemeral public key as sent
    Key32 secret{};           // its scalar
    std::uint64_t started_at = 0;
    std::uint32_t epoch = 0;  // the epoch the re-key creates
};

// One message sealed for one session's phone.
struct SealedMessage {
    std::string sid;
    std::string phone_device_id;
    std::string message_type;
    std::string envelope;  // the envelope's JSON text
};

// The vault seen through three operations, so the state can be tested without a keyring.
struct VaultAdapter {
    std::function<Result<std::optional<std::string>>(const std::string& name)> read;
    std::function<Result<void>(const std::string& name, const std::string& value)> write;
    std::function<Result<void>(const std::string& name)> remove;
};

// The adapter's three operations on the application's vault.
Result<std::optional<std::string>> vault_read(const std::string& name);
Result<void> vault_write(const std::string& name, const std::string& value);
Result<void> vault_remove(const std::string& name);
VaultAdapter vault_adapter();

// What the end-to-end state holds, behind the lock of E2eReplayState.
struct E2eSessions {
    std::optional<std::filesystem::path> path;  // none when the data folder is unknown: nothing is written
    ReplayFile replay;
    VaultAdapter vault;
    std::vector<PendingPairing> pending_pairings;  // at most 4, oldest first
    std::unordered_map<std::string, PendingRekey> pending_rekeys;  // by session id
    std::optional<SessionMap> sessions;             // the cache, loaded on first use
};

// The end-to-end state (E2eState): one per process.
struct E2eReplayState : Locked<E2eSessions> {
    E2eReplayState(std::optional<std::filesystem::path> replay_path, std::optional<ReplayFile> records,
                   VaultAdapter vault_adapter)
        : Locked(E2eSessions{std::move(replay_path), records.value_or(ReplayFile{}), std::move(vault_adapter), {}, {}, std::nullopt}) {}
};

// The state of this run: the replay records of "<data folder>/e2e_replay.json". Without a
// data folder nothing is read or written; an unreadable file is logged and its records are
// dropped, so inbound frames are refused until each session re-keys.
std::shared_ptr<E2eReplayState> load_replay_state(const std::filesystem::path& data_dir);

// Absent before the start-up step registered it.
std::shared_ptr<E2eReplayState> e2e_replay_state(shell::App& app);

// The stored sessions (cached after the first successful load). An absent index is no
// session; an index that is not a list of ids fails with "The end-to-end session list is
// unreadable."; a vault failure is returned as it is; an entry that cannot be read is
// skipped with a warning.
Result<const SessionMap*> load_sessions(E2eSessions& state);
// Writes the cached session to its vault entry; "No such session." when it is not cached.
Result<void> store_session(E2eSessions& state, const std::string& sid);
// Writes the sorted ids of the cache to "e2e.sessions".
Result<void> write_session_index(E2eSessions& state);

// The session ids of the stored sessions whose phone fingerprint equals `fingerprint`,
// sorted; empty when the sessions cannot be loaded.
std::vector<std::string> phones_with_fingerprint(E2eSessions& state, std::string_view fingerprint);
// The phone fingerprint of that stored session; nothing without it or a readable list.
std::optional<std::string> session_phone_fp(E2eSessions& state, const std::string& sid);

// Removes the session `sid`: its pending re-key, its vault entry, its place in the index and
// its replay record (the replay file is rewritten). A failure of any write is returned.
Result<void> delete_session(E2eSessions& state, const std::string& sid);

// ---- keys ----

// HKDF-SHA-256 with a 32-byte output.
Key32 hkdf_sha256(phone_crypto::ByteView salt, phone_crypto::ByteView ikm, std::string_view info);
// The message key of an epoch's root key for one direction.
Key32 message_key(const Key32& rk, std::string_view sid, std::uint32_t epoch, e2e::Direction dir);
// With the current root key when `epoch` is the session's, the previous one when it is the
// kept previous epoch; nothing for any other epoch.
std::optional<Key32> message_key_for_epoch(const StoredSession& session, std::string_view sid, std::uint32_t epoch,
                                           e2e::Direction dir);

// Seals one message for the session's phone on its current epoch, drawing the next send
// counter of that epoch and channel (the replay file is written before anything is sealed).
// Fails with "No end-to-end session for that phone." when the session does not exist.
Result<SealedMessage> seal_for_phone(E2eSessions& state, const std::string& sid, e2e::Channel channel,
                                     std::string_view message_type, std::string_view ref, std::string_view plaintext);

}  // namespace qir::e2e_sessions
