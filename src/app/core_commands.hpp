#pragma once
// Small commands of the application core: notices, client log lines, the build flag.
#include "app/router.hpp"

#include <string>
#include <string_view>

namespace qir::app::core_commands {

// The text with its control characters (C0, DEL, C1) written as \n, \r, \t or \u00XX.
std::string escape_controls(std::string_view text);

Result<nlohmann::json> take_notices(shell::App& app, const shell::Args& args);
Result<nlohmann::json> log_client_event(shell::App& app, const shell::Args& args);
Result<nlohmann::json> is_admin_build(shell::App& app, const shell::Args& args);

}  // namespace qir::app::core_commands
