#pragma once
// Plain access from the interface to the settings store and its two documents.
#include "app/router.hpp"

namespace qir::app::settings_commands {

Result<nlohmann::json> get_setting_value(shell::App& app, const shell::Args& args);
Result<nlohmann::json> save_setting(shell::App& app, const shell::Args& args);
Result<nlohmann::json> load_qir_settings(shell::App& app, const shell::Args& args);
Result<nlohmann::json> save_qir_settings(shell::App& app, const shell::Args& args);
Result<nlohmann::json> load_workspaces(shell::App& app, const shell::Args& args);
Result<nlohmann::json> save_workspaces(shell::App& app, const shell::Args& args);

}  // namespace qir::app::settings_commands
