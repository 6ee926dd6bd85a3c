#pragma once
// The interface's commands for the database: whether this run uses the temporary
// in-memory database, and the retry that reads the vault again.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::db_commands {

// Inline, no arguments: {temporary, reason, store}.
Result<nlohmann::ordered_json> db_temporary_status(shell::App& app, const shell::Args& args);
// Task, no arguments: null once the real database is open.
Result<nlohmann::json> db_retry_unlock(shell::App& app, const shell::Args& args);

}  // namespace qir::db_commands
