#pragma once
// The interface's commands of the desktop's windows and accessibility tree: each reads its
// arguments, calls the macos_operator module and shapes the reply.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::macos_operator_commands {

Result<nlohmann::ordered_json> ui_query(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> window_list(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> permission_status(shell::App& app, const shell::Args& args);
Result<nlohmann::json> request_accessibility(shell::App& app, const shell::Args& args);
Result<nlohmann::json> open_accessibility_settings(shell::App& app, const shell::Args& args);
Result<nlohmann::json> open_screen_recording_settings(shell::App& app, const shell::Args& args);

}  // namespace qir::macos_operator_commands
