#include "storage/db.hpp"

#include "core/log.hpp"
#include "shell/app.hpp"

#include <sqlite3.h>

#include <fmt/core.h>

#include <utility>

namespace qir::db {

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

Result<CachedStatement> StatementCache::use(sqlite3* conn, std::string_view sql) {
    auto found = m_statements.find(sql);
    if (found == m_statements.end()) found = m_statements.emplace(std::string(sql), TRY(Statement::prepare(conn, sql))).first;
    return CachedStatement(found->second);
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

}  // namespace qir::db
