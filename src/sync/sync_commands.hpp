#pragma once
// The interface's commands for the account's data sync.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::sync_commands {

// Task, no arguments: null once one whole account sync has run.
Result<nlohmann::json> sync_now(shell::App& app, const shell::Args& args);
// Task; `mode`: null.
Result<nlohmann::json> set_sync_mode(shell::App& app, const shell::Args& args);
// Task; `clientId`, `product`: null (the steps' failures are only logged).
Result<nlohmann::json> sync_product(shell::App& app, const shell::Args& args);
// Task, no arguments: {last_sync}.
Result<nlohmann::json> get_sync_status(shell::App& app, const shell::Args& args);

}  // namespace qir::sync_commands
