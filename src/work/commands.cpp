// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
// This file has no header of its own: the router declares command_bindings for every folder.
#include "work/work_commands.hpp"
#include "shell/command_binding.hpp"

namespace qir::work {

shell::CommandBindings command_bindings() {
    static constexpr shell::CommandBinding BINDINGS[] = {
        {"list_background_tasks", work::list_background_tasks},
        {"get_task_result", work::get_task_result},
        {"get_task_report", work::get_task_report},
        {"cancel_background_task", work::cancel_background_task},
        {"dismiss_task", work::dismiss_task},
        {"scan_workspace", work::scan_workspace},
        {"scan_config_files", work::scan_config_files},
        {"git_init", work::git_init},
        {"git_status", work::git_status},
        {"git_log", work::git_log},
        {"git_diff", work::git_diff},
        {"git_branches", work::git_branches},
        {"read_project_file", work::read_project_file},
        {"write_project_file", work::write_project_file},
        {"nodrix_status", work::nodrix_status},
        {"nodrix_install", work::nodrix_install},
        {"nodrix_workspace_status", work::nodrix_workspace_status},
        {"nodrix_load_graph", work::nodrix_load_graph},
        {"nodrix_graph_html_path", work::nodrix_graph_html_path},
        {"nodrix_extract", work::nodrix_extract},
        {"nodrix_query", work::nodrix_query},
        {"ai_farm_analyze", work::ai_farm_analyze},
        {"ai_farm_build", work::ai_farm_build},
        {"ai_farm_release", work::ai_farm_release},
        {"get_pending_jobs", work::get_pending_jobs},
        {"cancel_job", work::cancel_job},
        {"get_deployer_config", work::get_deployer_config},
        {"outcome_cards_recent", work::outcome_cards_recent},
        {"outcome_claim_types", work::outcome_claim_types},
    };
    return BINDINGS;
}

}  // namespace qir::work
