#pragma once
// The interface's commands on automations: keep and edit them, switch them, list their runs,
// run one now, and the custom definition files kept beside them.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>

namespace qir::shell {
class App;
class Args;
}

namespace qir::automation_commands {

Result<nlohmann::json> get_automations(shell::App& app, const shell::Args& args);
// {data}: the definition as JSON text. A trigger or an action list that cannot be read is
// refused; nothing falls back to a schedule that would fire on its own.
Result<nlohmann::json> create_automation(shell::App& app, const shell::Args& args);
// {id, data}: the editable columns; the automation's approval is withdrawn.
Result<nlohmann::json> update_automation(shell::App& app, const shell::Args& args);
// {id}: the automation, its runs and its approval.
Result<nlohmann::json> delete_automation(shell::App& app, const shell::Args& args);
Result<nlohmann::json> toggle_automation(shell::App& app, const shell::Args& args);
// {automationId}: the 50 latest runs.
Result<nlohmann::json> get_automation_runs(shell::App& app, const shell::Args& args);
// {id}: runs it now and answers with the run's result.
Result<nlohmann::json> run_automation(shell::App& app, const shell::Args& args);

// ---- custom definition files: "<id>.json" in "custom-automations" ----

std::filesystem::path custom_automations_dir(shell::App& app);
// {definitionJson}: written unchanged; the file's path.
Result<nlohmann::json> save_custom_automation(shell::App& app, const shell::Args& args);
Result<nlohmann::json> list_custom_automations(shell::App& app, const shell::Args& args);
Result<nlohmann::json> delete_custom_automation(shell::App& app, const shell::Args& args);
Result<nlohmann::json> get_custom_automation_path(shell::App& app, const shell::Args& args);

}  // namespace qir::automation_commands
