#pragma once
// The secret vault: every secret of the application in one item of the system's secret
// store (service "qir-desktop", account "vault"), holding a JSON object of name -> value.
// Read once per run; a failed read is remembered; every write reads first.
#include "core/result.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::keystore {

// The secret store as users know it on this platform; notices and replies name it.
inline constexpr const char* STORE_NAME = "system keyring";

inline constexpr const char* SERVICE = "qir-desktop";
inline constexpr const char* VAULT_ACCOUNT = "vault";
// The largest value a batch write accepts, in bytes.
inline constexpr std::size_t MAX_SECRET_BYTES = 65536;

// Overwrites the whole buffer of a text with zeros (also the bytes past its end that an
// earlier, longer value may have left behind) and empties it.
void wipe(std::string& text);

// A secret value whose bytes are overwritten with zeros when it is replaced or dropped.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string value);
    SecretText(const SecretText& other) : m_value(other.m_value) {}
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(SecretText other) noexcept;
    ~SecretText();
    const std::string& expose() const { return m_value; }
    bool operator==(const SecretText& other) const { return m_value == other.m_value; }

private:
    std::string m_value;
};

using VaultMap = std::map<std::string, SecretText>;

// The storage behind the vault. An absent item reads as an empty map.
class VaultBackend {
public:
    virtual ~VaultBackend() = default;
    virtual Result<VaultMap> read() = 0;
    virtual Result<void> write(const VaultMap& map) = 0;
    // The older per-secret items (service "qir-desktop", account = the secret's name) that
    // migration reads and deletes. A missing item reads as nothing.
    virtual Result<std::optional<std::string>> read_legacy_item(const std::string& account) = 0;
    virtual Result<void> delete_legacy_item(const std::string& account) = 0;
};

// The Secret Service (libsecret) backend. Each of its operations waits at most the answer
// limit (an unlock prompt included) and then fails with KEYRING_SILENT; after that every
// operation fails at once until clear_read_failure asks the keyring again.
std::unique_ptr<VaultBackend> keychain_backend();
// Long enough for a person to type the keyring's password into its prompt.
inline constexpr std::chrono::seconds KEYRING_ANSWER_LIMIT{30};
inline constexpr const char* KEYRING_SILENT = "the system keyring did not answer";
// The process is quitting: every keyring wait ends now and no new one begins.
void stop_keyring_waits();
// Forgets that the keyring went unanswered (clear_read_failure calls it).
void ask_silent_keyring_again();
// The vault in one file of its own (mode 0600), for machines without a Secret Service.
std::unique_ptr<VaultBackend> file_backend(std::filesystem::path file);

// Where the vault is kept: the Secret Service (the default), or a file in the data folder
// ("basic"), chosen with --password-store or the setting "password_store".
enum class PasswordStore { SecretService, Basic };
inline constexpr const char* PASSWORD_STORE_SETTING = "password_store";
inline constexpr const char* BASIC_VAULT_FILE = "vault.json";
// "basic" and "secret-service" (also "gnome-libsecret", as other programs name it); nothing else.
std::optional<PasswordStore> parse_password_store(std::string_view name);
// Installs the vault's backend for this run: `requested` (the command line) when given, else
// the setting, else the Secret Service. A file vault that does not exist yet starts as a copy
// of the keyring's vault when the keyring can be read, so switching loses no secret.
void choose_store(shell::App& app, std::optional<PasswordStore> requested);
// Replaces the process-wide vault's backend and forgets its cache and remembered failure (tests, start-up).
void install_backend(std::unique_ptr<VaultBackend> backend);

// The stored form shared by every backend: one compact JSON object whose members are all strings.
// Parse failures never quote the text, since it is made of secrets.
Result<VaultMap> parse_vault_json(std::string& text);
// Fails only for a value that is not valid UTF-8 (JSON cannot carry it).
Result<std::string> vault_json(const VaultMap& map);

Result<VaultMap> load_vault();
std::optional<std::string> get_secret(const std::string& name);
Result<std::optional<std::string>> lookup_secret(const std::string& name);
inline Result<std::optional<std::string>> read_secret(const std::string& name) { return lookup_secret(name); }
Result<void> set_secret(const std::string& name, const std::string& value);
Result<void> write_entries(const std::vector<std::pair<std::string, std::string>>& entries);
// Why a change of the vault failed: callers act on the kind, the message is the sentence shown.
struct WriteFailure {
    enum class Kind {
        Unreadable,  // the vault could not be read, so nothing was written over it
        Failed,      // the store refused the write, or the change itself failed
    };
    Kind kind = Kind::Failed;
    std::string message;
};
// Stores `value` unless a non-empty value is stored under `name`; true when it stored it.
[[nodiscard]] std::expected<bool, WriteFailure> insert_if_absent(const std::string& name, const std::string& value);
Result<void> remove_secret(const std::string& name);
void remove_secret_logged(const std::string& name);
// Removes every entry whose name begins with `prefix` in one rewrite; how many went (0 writes
// nothing). The vault's failure text, also for an unreadable vault.
Result<std::size_t> remove_prefixed(const std::string& prefix);
Result<void> save_session_tokens(const std::string& access_token, const std::optional<std::string>& refresh_token);
void migrate_plain_secrets(shell::App& app);
// Forgets a remembered read failure (and an unanswered keyring) so that the next load reads the store again.
void clear_read_failure();

}  // namespace qir::keystore
