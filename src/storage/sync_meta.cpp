#include "storage/sync_meta.hpp"

#include "storage/db.hpp"

namespace qir::sync_meta {

std::optional<std::string> value(sqlite3* conn, const std::string& key) {
    auto stmt = db::Statement::prepare(conn, "SELECT value FROM sync_meta WHERE key = ?1");
    if (!stmt || !stmt->bind_text(1, key)) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    return stmt->column_text(0);
}

Result<void> set_value(sqlite3* conn, const std::string& key, const std::string& value) {
    auto stmt = TRY(db::Statement::prepare(conn, "INSERT OR REPLACE INTO sync_meta (key, value, updated_at) VALUES (?1, ?2, datetime('now'))"));
    TRY_VOID(stmt.bind_text(1, key));
    TRY_VOID(stmt.bind_text(2, value));
    TRY(stmt.step());
    return {};
}

Result<void> mark_synced(sqlite3* conn, const std::string& key) {
    auto stmt = TRY(db::Statement::prepare(
        conn, "INSERT OR REPLACE INTO sync_meta (key, value, updated_at) VALUES (?1, datetime('now'), datetime('now'))"));
    TRY_VOID(stmt.bind_text(1, key));
    TRY(stmt.step());
    return {};
}

}  // namespace qir::sync_meta
