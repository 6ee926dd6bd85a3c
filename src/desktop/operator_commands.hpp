#pragma once
// The interface's commands of the desktop operator: each reads its arguments, calls the
// operator's input, applications or gate and shapes the reply.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::rt {
class Timer;
}

namespace qir::operator_commands {

// Each change of the operator's state, as "operator-state" {active, halted}, which the page's
// banner follows instead of asking twice a second. Stopping the handle ends the events.
inline constexpr const char* STATE_EVENT = "operator-state";
rt::Timer publish_state(shell::App& app);

Result<nlohmann::json> move_mouse(shell::App& app, const shell::Args& args);
Result<nlohmann::json> click(shell::App& app, const shell::Args& args);
Result<nlohmann::json> double_click(shell::App& app, const shell::Args& args);
Result<nlohmann::json> drag(shell::App& app, const shell::Args& args);
Result<nlohmann::json> type_text(shell::App& app, const shell::Args& args);
Result<nlohmann::json> press_key(shell::App& app, const shell::Args& args);
Result<nlohmann::json> scroll(shell::App& app, const shell::Args& args);
Result<nlohmann::json> cursor_location(shell::App& app, const shell::Args& args);
Result<nlohmann::json> clipboard_get(shell::App& app, const shell::Args& args);
Result<nlohmann::json> clipboard_set(shell::App& app, const shell::Args& args);
Result<nlohmann::json> launch_app(shell::App& app, const shell::Args& args);
Result<nlohmann::json> close_app(shell::App& app, const shell::Args& args);
Result<nlohmann::json> open_url(shell::App& app, const shell::Args& args);
Result<nlohmann::json> screenshot(shell::App& app, const shell::Args& args);
Result<nlohmann::json> halt(shell::App& app, const shell::Args& args);
Result<nlohmann::json> resume(shell::App& app, const shell::Args& args);
Result<nlohmann::json> is_halted(shell::App& app, const shell::Args& args);
Result<nlohmann::json> is_active(shell::App& app, const shell::Args& args);
Result<nlohmann::json> get_blocklist(shell::App& app, const shell::Args& args);
Result<nlohmann::json> add_blocklist(shell::App& app, const shell::Args& args);
Result<nlohmann::json> remove_blocklist(shell::App& app, const shell::Args& args);

}  // namespace qir::operator_commands
