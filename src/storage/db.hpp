#pragma once
// The encrypted local database "qir_cache.db": its connections and statements, the one
// shared connection (`DbState`) and the form of its stored times. Opening it with the
// vault's key and its fallbacks is db_open, its schema db_schema, retention db_retention,
// and the retry once the vault can be read db_unlock.
#include "core/locked.hpp"
#include "core/result.hpp"
#include "core/utc.hpp"
#include "rt/runtime.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace qir::shell {
class App;
}

namespace qir::db {

inline constexpr std::string_view DB_FILE_NAME = "qir_cache.db";
inline constexpr std::string_view KEY_NAME = "db.encryption_key";
inline constexpr std::string_view LOG = "qir_desktop_lib::db";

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

// A cached statement in use: reset, its bindings cleared, when the use ends, so it holds no
// read of the database between uses.
class CachedStatement {
public:
    explicit CachedStatement(Statement& statement) : m_statement(&statement) {}
    CachedStatement(CachedStatement&& other) noexcept : m_statement(std::exchange(other.m_statement, nullptr)) {}
    CachedStatement& operator=(CachedStatement&&) = delete;
    ~CachedStatement() {
        if (m_statement) m_statement->reset();
    }
    Statement& operator*() const { return *m_statement; }
    Statement* operator->() const { return m_statement; }

private:
    Statement* m_statement;
};

// The statements of one connection kept prepared by their SQL text, for the queries that run
// again and again (the scheduler lists the automations every minute). Finalized before their
// connection is closed.
class StatementCache {
public:
    // The statement for `sql`, prepared on its first use.
    Result<CachedStatement> use(sqlite3* conn, std::string_view sql);
    void clear() { m_statements.clear(); }

private:
    std::map<std::string, Statement, std::less<>> m_statements;
};

// ---- the shared connection ----

// The one database connection of the application, behind its lock: every user locks it
// for one piece of work and releases it at once. db_retry_unlock replaces the connection
// in place, so holders of the state never see it disappear.
class DbState {
    struct Held {
        Connection conn;
        StatementCache statements;  // declared after the connection: dropped before it closes
    };

public:
    explicit DbState(Connection conn) : m_conn(Held{std::move(conn), {}}) {}

    class Guard {
    public:
        sqlite3* get() const { return m_held->conn.get(); }
        operator sqlite3*() const { return get(); }
        // Puts `conn` in place of the held connection; the old one is closed here, its cached
        // statements first.
        void replace(Connection conn) {
            m_held->statements.clear();
            m_held->conn = std::move(conn);
        }
        // A statement of this connection kept prepared for the next use while the connection
        // stays; valid while this guard is held.
        Result<CachedStatement> cached(std::string_view sql) { return m_held->statements.use(get(), sql); }

    private:
        friend class DbState;
        explicit Guard(Locked<Held>::Guard held) : m_held(std::move(held)) {}
        Locked<Held>::Guard m_held;
    };

    Guard lock() { return Guard(m_conn.lock()); }
    // Nothing when someone else holds the connection at this moment.
    std::optional<Guard> try_lock() {
        auto held = m_conn.try_lock();
        if (!held) return std::nullopt;
        return Guard(std::move(*held));
    }

private:
    Locked<Held> m_conn;
};

// Absent before the start-up step registered the database.
std::shared_ptr<DbState> try_db_state(shell::App& app);
// For code that runs only after start-up; stops the process when used too early.
std::shared_ptr<DbState> db_state(shell::App& app);
// Registers `conn` as the application's DbState.
std::shared_ptr<DbState> manage(shell::App& app, Connection conn);

// ---- stored times ----

// The RFC 3339 UTC form used for stored times (utc::rfc3339).
inline std::string rfc3339_utc(rt::WallTime time) { return utc::rfc3339(time); }

}  // namespace qir::db
