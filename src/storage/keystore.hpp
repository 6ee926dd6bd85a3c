#pragma once
// The secret vault: every secret of the application in one item of the system's secret
// store (service "qir-desktop", account "vault"), holding a JSON object of name -> value.
// Read once per run; a failed read is remembered; every write reads first.
#include "core/result.hpp"
#include "storage/vault_backend.hpp"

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

// The largest value a batch write accepts, in bytes.
inline constexpr std::size_t MAX_SECRET_BYTES = 65536;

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
// Removes every named entry in one rewrite, so they go together or stay together; none of
// them present writes nothing.
Result<void> remove_entries(const std::vector<std::string>& names);
void remove_secret_logged(const std::string& name);
// Removes every entry whose name begins with `prefix` in one rewrite; how many went (0 writes
// nothing). The vault's failure text, also for an unreadable vault.
Result<std::size_t> remove_prefixed(const std::string& prefix);
Result<void> save_session_tokens(const std::string& access_token, const std::optional<std::string>& refresh_token);
void migrate_plain_secrets(shell::App& app);
// Forgets a remembered read failure (and an unanswered keyring) so that the next load reads the store again.
void clear_read_failure();

}  // namespace qir::keystore
