#pragma once
// The interface's commands for the account session and the connected sites.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::account_commands {

// Task; `email`, `password`: the signed-in state, or the one-time-code question.
Result<nlohmann::ordered_json> auth_login(shell::App& app, const shell::Args& args);
// Task; `otp`: the signed-in state.
Result<nlohmann::ordered_json> auth_verify_otp(shell::App& app, const shell::Args& args);
// Task, no arguments: null.
Result<nlohmann::json> auth_resend_otp(shell::App& app, const shell::Args& args);
// Task, no arguments: the session state, unchanged.
Result<nlohmann::ordered_json> auth_get_state(shell::App& app, const shell::Args& args);
// Task, no arguments: the state after renewing the session.
Result<nlohmann::ordered_json> validate_auth(shell::App& app, const shell::Args& args);
// Task; `baseUrl`: null.
Result<nlohmann::json> auth_set_base_url(shell::App& app, const shell::Args& args);
// Task, no arguments: null.
Result<nlohmann::json> auth_logout(shell::App& app, const shell::Args& args);

// Task, no arguments: the signed-in account's connected sites.
Result<nlohmann::ordered_json> site_connected_list(shell::App& app, const shell::Args& args);
// Task; `domain`, `name`: the connected site.
Result<nlohmann::ordered_json> site_connected_add(shell::App& app, const shell::Args& args);
// Task; `domain`: null.
Result<nlohmann::json> site_connected_remove(shell::App& app, const shell::Args& args);
// Task; optional `domain` (absent or null clears the active site) and `account`: the server failures.
Result<nlohmann::ordered_json> site_set_active(shell::App& app, const shell::Args& args);
// Task; `account`: the remembered active site, or null.
Result<nlohmann::json> site_saved_active(shell::App& app, const shell::Args& args);

// Task; `message`, `stack`, `component`: null.
Result<nlohmann::json> send_frontend_error(shell::App& app, const shell::Args& args);
// Task; `category`, `message`: null.
Result<nlohmann::json> send_feedback(shell::App& app, const shell::Args& args);

}  // namespace qir::account_commands
