#pragma once
// The encrypted local database "qir_cache.db": opening it with the vault's key and its
// fallbacks, its schema, retention, and the one shared connection (`DbState`).
//
// Keys. The database key lives in the vault under "db.encryption_key" (64 random hex
// characters, handed to SQLCipher as a passphrase). The machine-derived key is computable
// from facts anyone on the machine can read, so it is only ever used to open a file that
// already exists while the vault cannot be read; no database is created with it, and a
// file found under it is re-keyed to a random vault key as soon as the vault can be
// written again (at start-up or at db_retry_unlock).
#include "core/locked.hpp"
#include "core/result.hpp"
#include "core/utc.hpp"
#include "storage/keystore.hpp"
#include "rt/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace qir::shell {
class App;
}

namespace qir::db {

inline constexpr std::string_view DB_FILE_NAME = "qir_cache.db";
inline constexpr std::string_view KEY_NAME = "db.encryption_key";
inline constexpr int BUSY_TIMEOUT_MS = 5000;
// How long each connection opened from now on waits for a lock another connection holds:
// BUSY_TIMEOUT_MS unless a test that holds the file on purpose asks for less.
void set_busy_timeout(std::chrono::milliseconds wait);
inline constexpr std::string_view LOG = "qir_desktop_lib::db";
// The start of the message of an "in use" failure (callers branch on OpenFailure::Kind::InUse).
inline constexpr std::string_view IN_USE_PREFIX = "The local database is in use by another copy of QIR: ";
inline constexpr std::string_view TEMPORARY_STORE_NAME = keystore::STORE_NAME;

// ---- connections and statements ----

struct ConnectionCloser {
    void operator()(sqlite3* conn) const noexcept;
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// SQLite's message for the connection's last failure.
std::string error_text(sqlite3* conn);
// Runs a batch of statements; the first failure's text is returned.
Result<void> exec(sqlite3* conn, std::string_view sql);
// The rows that the connection's last finished INSERT, UPDATE or DELETE changed.
int changed_rows(sqlite3* conn);

// One prepared statement, finalized when dropped.
class Statement {
public:
    static Result<Statement> prepare(sqlite3* conn, std::string_view sql);

    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters count from 1, as in the SQL text (?1, ?2 ...).
    Result<void> bind_text(int index, std::string_view value);
    Result<void> bind_int64(int index, std::int64_t value);
    Result<void> bind_null(int index);
    Result<void> bind_double(int index, double value);
    // True while a row is ready; false once the statement is done.
    Result<bool> step();
    // One step of a statement that answers no row (an insert, an update, a delete).
    Result<void> run();
    void reset();

    // Columns count from 0. A value that is not stored as text reads as nothing.
    std::optional<std::string> column_text(int index) const;
    std::int64_t column_int64(int index) const;
    double column_double(int index) const;
    bool column_is_null(int index) const;
    bool column_is_float(int index) const;
    bool column_is_text(int index) const;
    bool column_is_integer(int index) const;

private:
    Statement(sqlite3* conn, sqlite3_stmt* stmt) : m_conn(conn), m_stmt(stmt) {}
    sqlite3* m_conn = nullptr;
    sqlite3_stmt* m_stmt = nullptr;
};

// ---- the shared connection ----

// The one database connection of the application, behind its lock: every user locks it
// for one piece of work and releases it at once. db_retry_unlock replaces the connection
// in place, so holders of the state never see it disappear.
class DbState {
public:
    explicit DbState(Connection conn) : m_conn(std::move(conn)) {}

    class Guard {
    public:
        sqlite3* get() const { return m_held->get(); }
        operator sqlite3*() const { return get(); }
        // Puts `conn` in place of the held connection; the old one is closed here.
        void replace(Connection conn) { *m_held = std::move(conn); }

    private:
        friend class DbState;
        explicit Guard(Locked<Connection>::Guard held) : m_held(std::move(held)) {}
        Locked<Connection>::Guard m_held;
    };

    Guard lock() { return Guard(m_conn.lock()); }
    // Nothing when someone else holds the connection at this moment.
    std::optional<Guard> try_lock() {
        auto held = m_conn.try_lock();
        if (!held) return std::nullopt;
        return Guard(std::move(*held));
    }

private:
    Locked<Connection> m_conn;
};

// Absent before the start-up step registered the database.
std::shared_ptr<DbState> try_db_state(shell::App& app);
// For code that runs only after start-up; stops the process when used too early.
std::shared_ptr<DbState> db_state(shell::App& app);
// Registers `conn` as the application's DbState.
std::shared_ptr<DbState> manage(shell::App& app, Connection conn);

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

// ---- schema ----

// Brings any opened database to the current schema; harmless to repeat.
Result<void> migrate_schema(sqlite3* conn);

// ---- retention and retry ----

// The RFC 3339 UTC form used for stored times (utc::rfc3339).
inline std::string rfc3339_utc(rt::WallTime time) { return utc::rfc3339(time); }

inline constexpr std::size_t TTS_CACHE_MAX_FILES = 50;
// Trims old rows, returns free pages and caps "tts-cache"; only a listing failure of that
// folder is reported. The caller holds the connection.
Result<void> run_retention(sqlite3* conn, const std::filesystem::path& data_dir);

// The start-up's trim of the rows that retention leaves alone: activity samples older than 30
// days, monitor history and interaction log older than 90 days (by SQLite's clock). Nothing
// happens before the database is registered.
void trim_history_rows(shell::App& app);

struct Reopened {
    Connection conn;
    bool machine_keyed = false;  // opened with the machine-derived key: re-key once it is shared no more
};
// The blocking part of db_retry_unlock: reads the vault again and opens the real file.
OpenResult<Reopened> reopen_blocking(const std::filesystem::path& data_dir);
// Retries the vault and, on success, puts the real database in place of the current one,
// then runs the ready hook.
Result<void> db_retry_unlock(shell::App& app);

// The work that waits for the real database, installed by the start-up and run again after a
// successful db_retry_unlock.
using ReadyHook = void (*)(shell::App& app);
void set_ready_hook(ReadyHook hook);
ReadyHook ready_hook();

}  // namespace qir::db
