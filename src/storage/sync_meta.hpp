#pragma once
// Table sync_meta: the small values that the account's syncs keep between runs, by key,
// among them when each kind of sync last completed. The caller holds the database lock.
#include "core/result.hpp"

#include <optional>
#include <string>

struct sqlite3;

namespace qir::sync_meta {

// Nothing when the key holds no text (or the table cannot be read).
std::optional<std::string> value(sqlite3* conn, const std::string& key);
Result<void> set_value(sqlite3* conn, const std::string& key, const std::string& value);
// The key's value becomes now, by SQLite's clock: the sync it names has just completed.
Result<void> mark_synced(sqlite3* conn, const std::string& key);

}  // namespace qir::sync_meta
