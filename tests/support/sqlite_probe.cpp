#include "support/sqlite_probe.hpp"

#include <gtest/gtest.h>

namespace qir::test {

std::optional<std::string> query_text(sqlite3* conn, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::optional<std::string> value;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW &&
        sqlite3_column_type(stmt, 0) != SQLITE_NULL)
        value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return value;
}

void run_sql(sqlite3* conn, const std::string& sql) {
    char* error = nullptr;
    int rc = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &error);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << (error ? error : "");
    sqlite3_free(error);
}

}  // namespace qir::test
