#pragma once
// The interface's commands for protected settings and the deployer address.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::security_settings_commands {

// Task; `key`, `value`: the direction word ("unchanged", "strengthen", "weaken").
Result<nlohmann::json> change_security_setting(shell::App& app, const shell::Args& args);
// Task; `url`, optional `token`: null.
Result<nlohmann::json> set_deployer_config(shell::App& app, const shell::Args& args);

}  // namespace qir::security_settings_commands
