#pragma once
// Opening the encrypted database with the vault's key and its fallbacks: the keys, one
// attempt and the start-up's order of attempts, the legacy backups, and the temporary
// in-memory database of a session whose vault cannot be read.
//
// Keys. The database key lives in the vault under "db.encryption_key" (64 random hex
// characters, handed to SQLCipher as a passphrase). The machine-derived key is computable
// from facts anyone on the machine can read, so it is only ever used to open a file that
// already exists while the vault cannot be read; no database is created with it, and a
// file found under it is re-keyed to a random vault key as soon as the vault can be
// written again (at start-up or at db_retry_unlock).
#include "storage/db.hpp"
#include "storage/keystore.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::db {

inline constexpr int BUSY_TIMEOUT_MS = 5000;
// How long each connection opened from now on waits for a lock another connection holds:
// BUSY_TIMEOUT_MS unless a test that holds the file on purpose asks for less.
void set_busy_timeout(std::chrono::milliseconds wait);
// The start of the message of an "in use" failure (callers branch on OpenFailure::Kind::InUse).
inline constexpr std::string_view IN_USE_PREFIX = "The local database is in use by another copy of QIR: ";
inline constexpr std::string_view TEMPORARY_STORE_NAME = keystore::STORE_NAME;

// ---- keys ----

// SHA-256 over a fixed label, the machine and the user: stable per machine and user, and
// never a secret. See the note at the top of this file for where it may be used.
std::string machine_fallback_key();
// The vault's database key, created (random) and stored when missing. Unlike older
// builds, a vault that cannot be written yields an error, never the machine-derived key.
Result<std::string> db_key_or_create();

// ---- opening ----

// The failure of one opening attempt: in_use when SQLite reported the file busy or locked.
struct DbOpenError {
    bool in_use = false;
    std::string message;
    bool disk_failure = false;  // the disk or the folder failed (full, unreadable), not the key
};
// One attempt with one key; creates the file when absent. An empty key opens without one.
std::expected<Connection, DbOpenError> open_encrypted(const std::filesystem::path& path, const std::string& key);

struct KeysOutcome {
    enum class Kind { Opened, InUse, DiskFailure, None };
    Kind kind = Kind::None;
    Connection conn;             // when Opened
    std::size_t key_index = 0;   // when Opened: which of the keys opened the file
    std::string in_use_text;     // when InUse: IN_USE_PREFIX + the attempt's message
    std::string failure_text;    // when DiskFailure: the sentence that says so
};
// Tries the keys in order on an existing file; a missing file answers None at once, and
// no attempt ever creates the file.
KeysOutcome open_with_keys(const std::filesystem::path& path, const std::vector<std::string>& keys);
// open_with_keys with "in use" folded into nothing; the index of the key that opened it.
std::optional<std::pair<Connection, std::size_t>> try_open_with_key(const std::filesystem::path& path,
                                                                    const std::vector<std::string>& keys);

struct OpenFailure {
    enum class Kind {
        Failed,  // set-up fails with the message
        InUse,   // another copy holds the file: the in-use dialog, then exit status 1
        NoKey,   // no key may be used to create the database (the vault cannot be written)
    };
    Kind kind = Kind::Failed;
    std::string message;
};
template <class T>
using OpenResult = std::expected<T, OpenFailure>;

// The normal opening while the vault can be read (data folder, machine-derived key).
OpenResult<Connection> open_or_recover(const std::filesystem::path& data_dir, const std::string& machine_key);
// The database section of the start-up step: vault key, machine-derived key on an existing
// file while the vault cannot be read, else a temporary in-memory database.
OpenResult<Connection> open_at_startup(const std::filesystem::path& data_dir);
// Start-up: open_at_startup on the application's data folder, retention, then registers
// the connection as DbState. On an InUse failure the caller logs "[db] {message}" at
// error, shows the in-use dialog and exits with status 1; any other failure fails set-up.
std::expected<void, OpenFailure> open_and_manage(shell::App& app);

// Re-keys a connection that was opened with the machine-derived key to the vault's random
// key (created when missing). Failures leave the file on its old key.
Result<void> adopt_vault_key(sqlite3* conn, const std::string& machine_key);

// The legacy backup name for a file set aside now: "qir_cache.legacy.{secs}.bak", or the
// counter form "qir_cache.legacy.{secs}-{n}.bak" when that name is taken.
std::filesystem::path legacy_backup_path(const std::filesystem::path& data_dir);
// Size of the database file plus its "-wal", a missing file counting 0.
std::uintmax_t db_size_with_wal(const std::filesystem::path& db_path);
// Keeps at most three legacy backups, never the oldest, `newest` or one bigger than the database.
void prune_legacy_backups(const std::filesystem::path& data_dir, const std::filesystem::path& db_path,
                          const std::filesystem::path& newest);

// Why this run uses the temporary in-memory database; absent on a normal run.
std::optional<std::string> temporary_reason();
void set_temporary_reason(std::optional<std::string> reason);

}  // namespace qir::db
