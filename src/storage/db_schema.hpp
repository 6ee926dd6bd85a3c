#pragma once
// The schema of the shared local database, brought up to date on every opening.
#include "core/result.hpp"

struct sqlite3;

namespace qir::db {

// Brings any opened database to the current schema; harmless to repeat.
Result<void> migrate_schema(sqlite3* conn);

}  // namespace qir::db
