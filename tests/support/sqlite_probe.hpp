#pragma once
// Looks at a database from outside the modules' own reading: plain SQLite calls on a
// connection the test holds.
#include <sqlite3.h>

#include <optional>
#include <string>

namespace qir::test {

// One text result of a query, or nothing (no row, NULL, or SQL that does not run).
std::optional<std::string> query_text(sqlite3* conn, const std::string& sql);

// Runs a batch of statements; a failure fails the test, naming the SQL.
void run_sql(sqlite3* conn, const std::string& sql);

}  // namespace qir::test
