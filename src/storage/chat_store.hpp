#pragma once
// The interface's conversation list at rest: one opaque text, sealed with AES-256-GCM under a
// key kept in the vault, in "chats.json" of the data folder. Nothing readable reaches the
// disk, a save interrupted at any point leaves the old or the new file, a file that cannot be
// read is moved aside or left in place (never overwritten), and nothing is saved before the
// saved history has been read, so a failed load can never replace it with an empty list.
#include "core/fs_atomic.hpp"
#include "core/locked.hpp"
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qir::shell {
class App;
class Args;
struct WrittenJson;
}  // namespace qir::shell

namespace qir::chat_store {

inline constexpr std::string_view FILE_NAME = "chats.json";
inline constexpr std::string_view KEY_ENTRY = "chats.encryption_key";
inline constexpr std::string_view ENC_PREFIX = "qir-enc-v1:";
// Associated data of every seal; names the format and its version, so it never changes.
inline constexpr std::string_view AAD_LABEL = "qir-chats-v1";
inline constexpr std::size_t NONCE_BYTES = 12;
inline constexpr std::size_t TAG_BYTES = 16;
inline constexpr std::size_t KEY_BYTES = 32;

// The 32 key bytes; wiped when the copy is dropped.
class ChatKey {
public:
    ChatKey() = default;
    ChatKey(const ChatKey& other) = default;
    ChatKey& operator=(const ChatKey& other) = default;
    ~ChatKey();
    std::array<unsigned char, KEY_BYTES>& bytes() { return m_bytes; }
    const std::array<unsigned char, KEY_BYTES>& bytes() const { return m_bytes; }

private:
    std::array<unsigned char, KEY_BYTES> m_bytes{};
};

// The result of one load, named like the status texts of load_chats.
struct ChatLoadOutcome {
    enum class Kind { Missing, Loaded, Recovered, Unreadable };
    Kind kind = Kind::Missing;
    std::string data;                           // Loaded: the conversation text (its buffer may keep room for load_chats's reply)
    std::string reason;                         // Recovered, Unreadable
    std::optional<std::filesystem::path> backup;  // Recovered: where the file now lies; Unreadable: the safety copy
};
std::string_view status_text(ChatLoadOutcome::Kind kind);

// One per process, shared by the commands and the exit flush.
class ChatStore {
public:
    explicit ChatStore(std::filesystem::path path) : m_path(std::move(path)) {}
    const std::filesystem::path& path() const { return m_path; }

private:
    friend ChatLoadOutcome load(ChatStore& store);
    friend Result<void> save_if_loaded(ChatStore& store, std::string text);
    friend void flush(ChatStore& store);

    struct Progress {
        std::optional<std::string> pending;     // the last saved text not yet on disk
        std::optional<std::string> load_error;  // while set, saving is refused
        bool load_succeeded = false;
    };

    const std::filesystem::path m_path;
    // Held from the read of the file to the state update of a load, and from the state check
    // to clearing `pending` of a save or flush, so loads, saves and flushes never interleave.
    Locked<Progress> m_progress;
};

// Start-up: creates the store in the application's data folder and registers it with the
// application; without a data folder logs why and creates none.
void setup(shell::App& app);
// The registered store, or nothing.
std::shared_ptr<ChatStore> store(shell::App& app);

ChatLoadOutcome load(ChatStore& store);
// The work of save_chats: refused until a load succeeded, then written before it returns.
Result<void> save_if_loaded(ChatStore& store, std::string text);
// Writes what a failed save left in memory, when the last load succeeded; failures are only logged.
void flush(ChatStore& store);
// Run-event handler, on the exit request and again on exit; does nothing without a store.
void flush_on_exit(shell::App& app);

// Vault access. read_chat_key: nothing when no key is stored; an error for a vault failure or
// a damaged value. chat_key_or_create: stores a fresh key when none exists, then reads again
// so that racing first writers end up with the same key.
Result<std::optional<ChatKey>> read_chat_key();
Result<ChatKey> chat_key_or_create();

// The sealed form "qir-enc-v1:" + base64(nonce | ciphertext | tag), and its reverse (which
// also requires the plaintext to be UTF-8). A fresh nonce is drawn for every seal.
Result<std::string> seal(const ChatKey& key, std::string_view text);
Result<std::string> unseal(const ChatKey& key, std::string_view sealed);

// The file's atomic write: a sibling temporary file, synced, renamed over the target, then the
// folder synced, with the bytes made while they are written (fs_atomic::write_file_from).
// Fails with "no parent folder" for a bare file name.
Result<void> write_atomic(const std::filesystem::path& path, const std::function<bool(const fs_atomic::Put& put)>& produce);
// The first free "{stem}.corrupt-{%Y%m%d-%H%M%S}[-{n}].json" beside the file.
Result<std::filesystem::path> backup_path(const std::filesystem::path& path);
// A safety copy of an unreadable file under a backup name, or nothing when none was made.
std::optional<std::filesystem::path> keep_copy(const std::filesystem::path& path);
void sync_parent_dir(const std::filesystem::path& path);

// Bodies of the task commands save_chats (dataJson), load_chats and flush_chats, bound to run
// on the blocking pool (their whole work is file and vault work).
Result<nlohmann::json> save_chats(shell::App& app, const shell::Args& args);
Result<shell::WrittenJson> load_chats(shell::App& app, const shell::Args& args);
Result<nlohmann::json> flush_chats(shell::App& app, const shell::Args& args);

}  // namespace qir::chat_store
