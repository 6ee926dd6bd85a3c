#pragma once
// The entries of this folder's commands: each reads its arguments, hands them to its module and
// shapes the reply; commands.cpp binds them.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::work {

Result<nlohmann::ordered_json> list_background_tasks(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> get_task_result(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> get_task_report(shell::App& app, const shell::Args& args);
Result<nlohmann::json> cancel_background_task(shell::App& app, const shell::Args& args);
Result<nlohmann::json> dismiss_task(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> scan_workspace(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> scan_config_files(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> git_init(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> git_status(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> git_log(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> git_diff(shell::App& app, const shell::Args& args);
Result<nlohmann::json> git_branches(shell::App& app, const shell::Args& args);
Result<nlohmann::json> read_project_file(shell::App& app, const shell::Args& args);
Result<nlohmann::json> write_project_file(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> nodrix_status(shell::App& app, const shell::Args& args);
Result<nlohmann::json> nodrix_install(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> nodrix_workspace_status(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> nodrix_load_graph(shell::App& app, const shell::Args& args);
Result<nlohmann::json> nodrix_graph_html_path(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> nodrix_extract(shell::App& app, const shell::Args& args);
Result<nlohmann::json> nodrix_query(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> ai_farm_analyze(shell::App& app, const shell::Args& args);
Result<nlohmann::json> ai_farm_build(shell::App& app, const shell::Args& args);
Result<nlohmann::json> ai_farm_release(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> get_pending_jobs(shell::App& app, const shell::Args& args);
Result<nlohmann::json> cancel_job(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> get_deployer_config(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> outcome_cards_recent(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> outcome_claim_types(shell::App& app, const shell::Args& args);

}  // namespace qir::work
