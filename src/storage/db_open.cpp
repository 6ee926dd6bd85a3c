// Opening the encrypted database: connections, the keys, the legacy backups and the
// start-up fallbacks.
#include "storage/db.hpp"

#include "core/text.hpp"
#include "core/fd.hpp"
#include "shell/notices.hpp"
#include "core/util.hpp"
#include "shell/app.hpp"
#include "core/log.hpp"
#include "storage/keystore.hpp"

#include <sqlite3.h>

#include <fmt/core.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <tuple>

namespace qir::db {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view KEYSTORE_LOG = "qir_desktop_lib::keystore";
std::atomic<int> BUSY_TIMEOUT{BUSY_TIMEOUT_MS};

// Fixed texts of this module.
constexpr std::string_view KEY_DISAPPEARED = "The database key disappeared while it was being read";
constexpr std::string_view MOVE_ASIDE_FAILED = "The local database could not be opened or moved aside ({}); it was left untouched.";
constexpr std::string_view NEW_DATABASE_NOTICE =
    "QIR couldn't open its local database with the saved key, so it started a new one. Local automations, webhooks, "
    "memory and plans from before are not shown. The old database was kept at {}.";
constexpr std::string_view DISK_FAILURE =
    "QIR could not open its local database at {} ({}). The file was left where it is: free some disk space or check the "
    "data folder, then open QIR again.";
constexpr std::string_view NO_KEY_NOTICE =
    "QIR couldn't save a key for its local database in the {} ({}), so this session uses a temporary database that is "
    "emptied when QIR quits.";
constexpr std::string_view LEGACY_PREFIX = "qir_cache.legacy.";
constexpr std::string_view LEGACY_SUFFIX = ".bak";
constexpr std::size_t LEGACY_KEEP = 3;

// Names this derivation and its version; exactly 31 bytes, ending with the separator.
constexpr std::string_view MACHINE_KEY_LABEL = "qir-desktop:db-fallback-key:v1|";
static_assert(MACHINE_KEY_LABEL.size() == 31);

std::mutex TEMPORARY_LOCK;  // guards TEMPORARY_REASON
std::optional<std::string> TEMPORARY_REASON;

bool busy_or_locked(int code) {
    int primary = code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Failures of the disk or the folder rather than of the key: a full disk, a companion file
// that cannot be made, a read-only or unreadable place. A wrong key shows as "not a database".
bool disk_failure(int code) {
    switch (code & 0xff) {
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_NOLFS:
        case SQLITE_NOMEM: return true;
        default: return false;
    }
}

DbOpenError open_error(int code, std::string message) { return DbOpenError{busy_or_locked(code), std::move(message), disk_failure(code)}; }

// Expected wrong-key attempts would otherwise print SQLCipher's own error lines on
// stderr; the outcome of every attempt is reported through our log instead. The level is
// process-wide but SQLCipher resets it when it initialises for a keyed connection, so it
// is set again on each one, after the key.
void quiet_cipher_log(sqlite3* conn) { sqlite3_exec(conn, "PRAGMA cipher_log_level = NONE;", nullptr, nullptr, nullptr); }

// The database and its companions hold the user's private records: this user's only.
// SQLite gives the -wal, -shm and -journal files the mode of the database file itself, so a
// database made 0600 here keeps them so too; files from older builds are narrowed.
void keep_private(const fs::path& path, bool create) {
    struct stat present {};
    if (create && ::lstat(path.c_str(), &present) != 0 && errno == ENOENT) {
        int made = fd::open_private(path.c_str(), O_EXCL);
        if (made >= 0) ::close(made);  // an empty file is a new database to SQLite
    }
    for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
        fs::path file = path.string() + std::string(suffix);
        struct stat info {};
        if (::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 077) != 0)
            if (::chmod(file.c_str(), info.st_mode & 0700) != 0)
                log::warn(LOG, "[db] {} stays readable by others: {}", file.string(), util::os_error_text(errno));
    }
}

std::expected<Connection, DbOpenError> open_connection(const fs::path& path, const std::string& key, bool create) {
    keep_private(path, create);
    sqlite3* raw = nullptr;
    int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Connection conn(raw);
    if (rc != SQLITE_OK) {
        std::string message = raw ? error_text(raw) : sqlite3_errstr(rc);
        return std::unexpected(open_error(rc, message));
    }
    sqlite3_busy_timeout(raw, BUSY_TIMEOUT.load());
    if (!key.empty()) {
        // Through the API, never spliced into SQL text: the key is a passphrase of any bytes.
        rc = sqlite3_key(raw, key.data(), static_cast<int>(key.size()));
        if (rc != SQLITE_OK)
            return std::unexpected(open_error(rc, "Encryption key error: " + error_text(raw)));
        quiet_cipher_log(raw);
    }
    // A wrong key shows here, on the first page read.
    {
        auto verify = Statement::prepare(raw, "SELECT count(*) FROM sqlite_master");
        Result<bool> row = verify ? verify->step() : Result<bool>(fail(verify.error()));
        if (!row) {
            int code = sqlite3_errcode(raw);
            return std::unexpected(open_error(code, "Database open/verify failed: " + row.error()));
        }
    }
    // Incremental auto-vacuum only takes effect before the first page is written, and the
    // switch to the write-ahead log writes the header of a new file: so it comes first.
    for (const char* pragma : {"PRAGMA auto_vacuum=INCREMENTAL;", "PRAGMA journal_mode=WAL;"}) {
        if (auto done = exec(raw, pragma); !done) {
            int code = sqlite3_errcode(raw);
            return std::unexpected(open_error(code, done.error()));
        }
    }
    if (auto migrated = migrate_schema(raw); !migrated) {
        // The failed statement's code is still the connection's last one: migration stops at it.
        int code = sqlite3_errcode(raw);
        return std::unexpected(open_error(code, migrated.error()));
    }
    return conn;
}

OpenResult<Connection> open_in_memory() {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    Connection conn(raw);
    if (rc != SQLITE_OK) return std::unexpected(OpenFailure{OpenFailure::Kind::Failed, raw ? error_text(raw) : sqlite3_errstr(rc)});
    sqlite3_busy_timeout(raw, BUSY_TIMEOUT.load());
    if (auto migrated = migrate_schema(raw); !migrated) return std::unexpected(OpenFailure{OpenFailure::Kind::Failed, migrated.error()});
    return conn;
}

std::string random_db_key() {
    auto plain = [] {
        std::string id = util::uuid_v4();
        std::erase(id, '-');
        return id;
    };
    return plain() + plain();
}

std::string env_or(const char* first, const char* second) {
    if (const char* v = std::getenv(first)) return v;  // set, even when empty
    if (const char* v = std::getenv(second)) return v;
    return {};
}

// The vault's key for a database that must be (re)keyed or created: never the machine-
// derived key. A vault that still holds that key (older builds stored it) gets a random one.
Result<std::string> strong_vault_key(const std::string& machine_key) {
    auto current = TRY(keystore::lookup_secret(std::string(KEY_NAME)));
    if (current && !current->empty() && *current != machine_key) return *current;
    if (!current || current->empty()) {
        auto created = TRY(db_key_or_create());
        if (created != machine_key) return created;
    }
    std::string fresh = random_db_key();
    TRY_VOID(keystore::set_secret(std::string(KEY_NAME), fresh));
    return fresh;
}

std::optional<std::string> nonempty(const std::optional<std::string>& value) {
    if (value && !value->empty()) return value;
    return std::nullopt;
}

OpenFailure in_use(std::string text) { return OpenFailure{OpenFailure::Kind::InUse, std::move(text)}; }
OpenFailure failed(std::string text) { return OpenFailure{OpenFailure::Kind::Failed, std::move(text)}; }

Result<void> create_folder(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    return {};
}

bool path_present(const fs::path& path) {
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    return !ec && status.type() != fs::file_type::not_found;
}

std::uintmax_t size_or_zero(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

fs::path companion(const fs::path& path, std::string_view suffix) { return fs::path(path.string() + "-" + std::string(suffix)); }

// Sets the unreadable file aside; its companions follow it.
Result<fs::path> move_aside(const fs::path& data_dir, const fs::path& db_path, const std::string& why) {
    log::warn(LOG, "Local DB unreadable with current key ({}); moving it aside and starting a new one.", why);
    fs::path backup = legacy_backup_path(data_dir);
    std::error_code ec;
    fs::rename(db_path, backup, ec);
    if (ec) return fail(fmt::format(fmt::runtime(MOVE_ASIDE_FAILED), ec.message()));
    for (std::string_view suffix : {"wal", "shm"}) {
        fs::path from = companion(db_path, suffix);
        if (!path_present(from)) continue;
        fs::rename(from, companion(backup, suffix), ec);
        if (ec) log::warn(LOG, "[db] could not move qir_cache.db-{} beside the backup: {}", suffix, ec.message());
    }
    return backup;
}

OpenResult<Connection> use_temporary(const std::string& reason) {
    log::error(LOG, "[db] using a temporary in-memory database for this session: {}", reason);
    set_temporary_reason(reason);
    return open_in_memory();
}

// The key for a new database; NoKey when none may be used.
OpenResult<std::string> key_for_new_database(const std::optional<std::string>& vault_key, const std::string& machine_key) {
    if (vault_key && *vault_key != machine_key) return *vault_key;
    auto key = strong_vault_key(machine_key);
    if (!key) return std::unexpected(OpenFailure{OpenFailure::Kind::NoKey, key.error()});
    return *key;
}

void adopt_logged(sqlite3* conn, const std::string& machine_key) {
    if (auto adopted = adopt_vault_key(conn, machine_key); !adopted)
        log::warn(LOG, "[db] could not move the database off the machine-derived key; it stays usable with it: {}", adopted.error());
}

}  // namespace

void set_busy_timeout(std::chrono::milliseconds wait) { BUSY_TIMEOUT.store(static_cast<int>(wait.count())); }

// ---- connections and statements ----

void ConnectionCloser::operator()(sqlite3* conn) const noexcept { sqlite3_close_v2(conn); }

std::string error_text(sqlite3* conn) { return conn ? sqlite3_errmsg(conn) : "out of memory"; }

Result<void> exec(sqlite3* conn, std::string_view sql) {
    std::string text(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(conn, text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    std::string error = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return fail(std::move(error));
}

int changed_rows(sqlite3* conn) { return sqlite3_changes(conn); }

Result<Statement> Statement::prepare(sqlite3* conn, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(conn, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return fail(error_text(conn));
    }
    return Statement(conn, stmt);
}

Statement::Statement(Statement&& other) noexcept : m_conn(other.m_conn), m_stmt(std::exchange(other.m_stmt, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(m_stmt);
        m_conn = other.m_conn;
        m_stmt = std::exchange(other.m_stmt, nullptr);
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(m_stmt); }

Result<void> Statement::bind_text(int index, std::string_view value) {
    if (sqlite3_bind_text(m_stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        return fail(error_text(m_conn));
    return {};
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
    if (sqlite3_bind_int64(m_stmt, index, value) != SQLITE_OK) return fail(error_text(m_conn));
    return {};
}

Result<void> Statement::bind_null(int index) {
    if (sqlite3_bind_null(m_stmt, index) != SQLITE_OK) return fail(error_text(m_conn));
    return {};
}

Result<void> Statement::bind_double(int index, double value) {
    if (sqlite3_bind_double(m_stmt, index, value) != SQLITE_OK) return fail(error_text(m_conn));
    return {};
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(error_text(m_conn));
}

Result<void> Statement::run() {
    TRY(step());
    return {};
}

void Statement::reset() {
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

std::optional<std::string> Statement::column_text(int index) const {
    if (sqlite3_column_type(m_stmt, index) != SQLITE_TEXT) return std::nullopt;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, index));
    return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, index)));
}

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(m_stmt, index); }
double Statement::column_double(int index) const { return sqlite3_column_double(m_stmt, index); }
bool Statement::column_is_null(int index) const { return sqlite3_column_type(m_stmt, index) == SQLITE_NULL; }
bool Statement::column_is_float(int index) const { return sqlite3_column_type(m_stmt, index) == SQLITE_FLOAT; }
bool Statement::column_is_text(int index) const { return sqlite3_column_type(m_stmt, index) == SQLITE_TEXT; }
bool Statement::column_is_integer(int index) const { return sqlite3_column_type(m_stmt, index) == SQLITE_INTEGER; }

// ---- the shared connection ----

std::shared_ptr<DbState> try_db_state(shell::App& app) { return app.state().try_get<DbState>(); }

std::shared_ptr<DbState> db_state(shell::App& app) {
    auto state = try_db_state(app);
    if (!state) {
        log::stop_process(fmt::format("state() called before manage() for {}", shell::type_name(typeid(DbState))));
    }
    return state;
}

std::shared_ptr<DbState> manage(shell::App& app, Connection conn) {
    return app.state().manage(std::make_shared<DbState>(std::move(conn)));
}

// ---- keys ----

std::string machine_fallback_key() {
    // On Linux the machine is named by /etc/machine-id (the systemd machine identity),
    // which, unlike the HOSTNAME variable, is the same for every process of the machine;
    // the variables are the fallback where that file is missing.
    std::string machine;
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(file);
        if (in && std::getline(in, machine)) {
            while (!machine.empty() && (machine.back() == ' ' || machine.back() == '\r' || machine.back() == '\t'))
                machine.pop_back();
            if (!machine.empty()) break;
        }
        machine.clear();
    }
    if (machine.empty()) machine = env_or("COMPUTERNAME", "HOSTNAME");
    std::string user = env_or("USERNAME", "USER");
    return util::sha256_hex(std::string(MACHINE_KEY_LABEL) + machine + "|" + user);
}

Result<std::string> db_key_or_create() {
    auto existing = TRY(keystore::lookup_secret(std::string(KEY_NAME)));
    if (existing && !existing->empty()) return *existing;
    std::string fresh = random_db_key();
    auto inserted = keystore::insert_if_absent(std::string(KEY_NAME), fresh);
    if (inserted && *inserted) return fresh;
    if (inserted) {
        auto again = TRY(keystore::lookup_secret(std::string(KEY_NAME)));
        if (again && !again->empty()) return *again;
        return fail(std::string(KEY_DISAPPEARED));
    }
    const auto& failure = inserted.error();
    if (failure.kind == keystore::WriteFailure::Kind::Unreadable) return fail(failure.message);
    // Older builds fell back to the machine-derived key here; a database created under a
    // key anyone on the machine can compute would not be protected at all.
    log::error(KEYSTORE_LOG, "[keystore] could not persist the DB encryption key to the OS vault ({}); no database is created without it",
               failure.message);
    return fail(fmt::format("could not persist the DB encryption key to the OS vault ({})", failure.message));
}

Result<void> adopt_vault_key(sqlite3* conn, const std::string& machine_key) {
    // The vault is written before the file: should the re-key not happen, the file still
    // opens with the machine-derived key and is moved on the next opening.
    std::string target = TRY(strong_vault_key(machine_key));
    if (sqlite3_rekey(conn, target.data(), static_cast<int>(target.size())) != SQLITE_OK)
        return fail("re-keying failed: " + error_text(conn));
    (void)exec(conn, "PRAGMA wal_checkpoint(TRUNCATE);");  // folding the journal in is housekeeping
    log::info(LOG, "[db] the database was moved from the machine-derived key to the vault's key");
    return {};
}

// ---- opening ----

std::expected<Connection, DbOpenError> open_encrypted(const fs::path& path, const std::string& key) {
    return open_connection(path, key, /*create=*/true);
}

KeysOutcome open_with_keys(const fs::path& path, const std::vector<std::string>& keys) {
    KeysOutcome outcome;
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return outcome;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto attempt = open_connection(path, keys[i], /*create=*/false);
        if (attempt) {
            outcome.kind = KeysOutcome::Kind::Opened;
            outcome.conn = std::move(*attempt);
            outcome.key_index = i;
            return outcome;
        }
        if (attempt.error().in_use) {
            outcome.kind = KeysOutcome::Kind::InUse;
            outcome.in_use_text = std::string(IN_USE_PREFIX) + attempt.error().message;
            return outcome;
        }
        if (attempt.error().disk_failure) {
            // The key was not what failed: no other key would read the file any better.
            outcome.kind = KeysOutcome::Kind::DiskFailure;
            outcome.failure_text = fmt::format(fmt::runtime(DISK_FAILURE), path.string(), attempt.error().message);
            return outcome;
        }
    }
    return outcome;
}

std::optional<std::pair<Connection, std::size_t>> try_open_with_key(const fs::path& path, const std::vector<std::string>& keys) {
    auto outcome = open_with_keys(path, keys);
    if (outcome.kind != KeysOutcome::Kind::Opened) return std::nullopt;
    return std::pair{std::move(outcome.conn), outcome.key_index};
}

OpenResult<Connection> open_or_recover(const fs::path& data_dir, const std::string& machine_key) {
    if (auto made = create_folder(data_dir); !made) return std::unexpected(failed(made.error()));
    fs::path db_path = data_dir / DB_FILE_NAME;
    auto looked_up = keystore::lookup_secret(std::string(KEY_NAME));
    if (!looked_up) return std::unexpected(failed(looked_up.error()));
    std::optional<std::string> vault_key = nonempty(*looked_up);

    if (vault_key) {
        auto outcome = open_with_keys(db_path, {*vault_key});
        if (outcome.kind == KeysOutcome::Kind::Opened) {
            if (*vault_key == machine_key) adopt_logged(outcome.conn.get(), machine_key);
            return std::move(outcome.conn);
        }
        if (outcome.kind == KeysOutcome::Kind::InUse) return std::unexpected(in_use(outcome.in_use_text));
        if (outcome.kind == KeysOutcome::Kind::DiskFailure) return std::unexpected(failed(outcome.failure_text));
    }
    if (!vault_key || *vault_key != machine_key) {
        auto outcome = open_with_keys(db_path, {machine_key});
        if (outcome.kind == KeysOutcome::Kind::InUse) return std::unexpected(in_use(outcome.in_use_text));
        if (outcome.kind == KeysOutcome::Kind::DiskFailure) return std::unexpected(failed(outcome.failure_text));
        if (outcome.kind == KeysOutcome::Kind::Opened) {
            log::info(LOG, "[db] the database uses the machine-derived key; moving it to the vault's key");
            adopt_logged(outcome.conn.get(), machine_key);
            return std::move(outcome.conn);
        }
    }

    auto new_key = key_for_new_database(vault_key, machine_key);
    if (!new_key) return std::unexpected(new_key.error());
    const std::string& key = *new_key;
    if (auto made = create_folder(data_dir); !made) return std::unexpected(failed(made.error()));
    auto first = open_encrypted(db_path, key);
    if (first) return std::move(*first);
    if (first.error().in_use) {
        log::warn(LOG, "Local DB is in use by another process ({}); leaving it in place.", first.error().message);
        return std::unexpected(in_use(std::string(IN_USE_PREFIX) + first.error().message));
    }
    // Only a key that does not open the file sets it aside; a disk that cannot serve it now
    // may serve it later, and a new database beside it would hide the user's data.
    if (first.error().disk_failure)
        return std::unexpected(failed(fmt::format(fmt::runtime(DISK_FAILURE), db_path.string(), first.error().message)));

    std::optional<fs::path> backup;
    if (path_present(db_path)) {
        auto moved = move_aside(data_dir, db_path, first.error().message);
        if (!moved) return std::unexpected(failed(moved.error()));
        backup = *moved;
    }
    auto fresh = open_encrypted(db_path, key);
    if (!fresh) return std::unexpected(failed(fresh.error().message));
    if (backup) {
        // Folded in first, so that pruning compares backups with the database's real size.
        (void)exec(fresh->get(), "PRAGMA wal_checkpoint(TRUNCATE);");  // an unfolded journal only makes pruning keep more
        prune_legacy_backups(data_dir, db_path, *backup);
        notices::push_notice(fmt::format(fmt::runtime(NEW_DATABASE_NOTICE), backup->string()));
    }
    return std::move(*fresh);
}

OpenResult<Connection> open_at_startup(const fs::path& data_dir) {
    std::string machine_key = machine_fallback_key();
    fs::path db_path = data_dir / DB_FILE_NAME;
    auto looked_up = keystore::lookup_secret(std::string(KEY_NAME));
    if (!looked_up) {
        const std::string& why = looked_up.error();
        log::warn(LOG, "[db] the credential store could not be read for the DB key (attempt {}): {}", 1, why);
        if (auto opened = try_open_with_key(db_path, {machine_key})) {
            log::warn(LOG, "[db] the vault is unreadable, but the database opens with the machine-derived key: {}", why);
            return std::move(opened->first);
        }
        return use_temporary(why);
    }
    auto opened = open_or_recover(data_dir, machine_key);
    if (!opened && opened.error().kind == OpenFailure::Kind::NoKey) {
        notices::push_notice(fmt::format(fmt::runtime(NO_KEY_NOTICE), TEMPORARY_STORE_NAME, opened.error().message));
        return use_temporary(opened.error().message);
    }
    return opened;
}

std::expected<void, OpenFailure> open_and_manage(shell::App& app) {
    const fs::path& data_dir = app.paths().data_dir;
    if (data_dir.empty()) return std::unexpected(failed("The application data folder could not be resolved"));
    auto conn = open_at_startup(data_dir);
    if (!conn) return std::unexpected(conn.error());
    // Nobody else can reach the connection yet, so retention runs before it is shared.
    (void)run_retention(conn->get(), data_dir);  // only the cache listing can fail, and the next start retries it
    manage(app, std::move(*conn));
    return {};
}

// ---- legacy backups ----

fs::path legacy_backup_path(const fs::path& data_dir) {
    auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(rt::clock().now().time_since_epoch()).count();
    std::int64_t seconds = since_epoch < 0 ? 0 : since_epoch;
    fs::path plain = data_dir / fmt::format("qir_cache.legacy.{}.bak", seconds);
    if (!path_present(plain)) return plain;
    for (std::uint64_t counter = 1;; ++counter) {
        fs::path numbered = data_dir / fmt::format("qir_cache.legacy.{}-{}.bak", seconds, counter);
        if (!path_present(numbered)) return numbered;
    }
}

std::uintmax_t db_size_with_wal(const fs::path& db_path) { return size_or_zero(db_path) + size_or_zero(companion(db_path, "wal")); }

void prune_legacy_backups(const fs::path& data_dir, const fs::path& db_path, const fs::path& newest) {
    struct Backup {
        std::uint64_t seconds;
        std::uint64_t counter;
        fs::path path;
    };
    std::vector<Backup> backups;
    std::error_code ec;
    for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() <= 16 || !name.starts_with(LEGACY_PREFIX) || !name.ends_with(LEGACY_SUFFIX)) continue;
        std::string_view middle(name);
        middle = middle.substr(LEGACY_PREFIX.size(), middle.size() - LEGACY_PREFIX.size() - LEGACY_SUFFIX.size());
        auto hyphen = middle.find('-');
        std::string_view seconds = middle.substr(0, hyphen);
        std::string_view counter = hyphen == std::string_view::npos ? "0" : middle.substr(hyphen + 1);
        // Digits only; anything else in the name sorts as 0.
        backups.push_back({text::parse_unsigned(seconds, text::Plus::Refused).value_or(0),
                           text::parse_unsigned(counter, text::Plus::Refused).value_or(0), it->path()});
    }
    std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
        return std::tie(a.seconds, a.counter, a.path) < std::tie(b.seconds, b.counter, b.path);
    });
    std::uintmax_t new_size = db_size_with_wal(db_path);
    std::size_t remaining = backups.size();
    for (std::size_t i = 1; i < backups.size() && remaining > LEGACY_KEEP; ++i) {
        const fs::path& path = backups[i].path;
        // The newest backup and any bigger than the new database may hold what the user lost.
        if (path == newest || db_size_with_wal(path) > new_size) continue;
        for (const fs::path& file : {path, companion(path, "wal"), companion(path, "shm")}) {
            if (!path_present(file)) continue;
            std::error_code removed;
            fs::remove(file, removed);
            if (removed) log::warn(LOG, "[db] could not remove old backup {}: {}", file.string(), removed.message());
        }
        --remaining;
    }
}

// ---- the temporary database ----

std::optional<std::string> temporary_reason() {
    std::lock_guard guard(TEMPORARY_LOCK);
    return TEMPORARY_REASON;
}

void set_temporary_reason(std::optional<std::string> reason) {
    std::lock_guard guard(TEMPORARY_LOCK);
    TEMPORARY_REASON = std::move(reason);
}

}  // namespace qir::db
