#include "work/work_commands.hpp"

#include "shell/ipc.hpp"
#include "work/ai_farm.hpp"
#include "work/jobs.hpp"
#include "work/jobs_deploy.hpp"
#include "work/jobs_view.hpp"
#include "work/nodrix.hpp"
#include "work/outcome.hpp"
#include "work/tasks.hpp"
#include "work/tasks_commands.hpp"
#include "work/workspace.hpp"
#include "work/workspaces.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace qir::work {
namespace {

using Ordered = nlohmann::ordered_json;

}  // namespace

Result<Ordered> list_background_tasks(shell::App& app, const shell::Args&) {
    auto tasks = TRY(tasks::list_background_tasks(app));
    Ordered list = Ordered::array();
    for (const auto& task : tasks) list.push_back(tasks::task_to_json(task));
    return list;
}

Result<Ordered> get_task_result(shell::App& app, const shell::Args& args) {
    auto id = TRY(args.text("taskId"));
    return tasks::task_to_json(TRY(tasks::get_task_result(app, id)));
}

Result<Ordered> get_task_report(shell::App& app, const shell::Args& args) {
    auto id = TRY(args.text("taskId"));
    return tasks::get_task_report(app, id);
}

Result<nlohmann::json> cancel_background_task(shell::App& app, const shell::Args& args) {
    auto id = TRY(args.text("taskId"));
    TRY_VOID(tasks::cancel_background_task(app, id));
    return nullptr;
}

Result<nlohmann::json> dismiss_task(shell::App& app, const shell::Args& args) {
    auto id = TRY(args.text("taskId"));
    tasks::dismiss_task(app, id);
    return nullptr;
}

template <class T, class ToJson>
Ordered json_list(const std::vector<T>& items, ToJson to_json) {
    Ordered list = Ordered::array();
    for (const auto& item : items) list.push_back(to_json(item));
    return list;
}

Result<Ordered> scan_workspace(shell::App&, const shell::Args& args) {
    return workspace::workspace_info_json(TRY(workspace::workspace_info(TRY(args.text("path")))));
}

Result<Ordered> scan_config_files(shell::App&, const shell::Args& args) {
    return json_list(TRY(workspace::config_files(TRY(args.text("path")))), workspace::config_file_json);
}

Result<Ordered> git_init(shell::App&, const shell::Args& args) {
    return workspace::workspace_info_json(TRY(workspace::git_init(TRY(args.text("path")))));
}

Result<Ordered> git_status(shell::App&, const shell::Args& args) {
    return json_list(TRY(workspace::changed_files(TRY(args.text("path")))), workspace::change_json);
}

Result<Ordered> git_log(shell::App&, const shell::Args& args) {
    auto path = TRY(args.text("path"));
    auto count = TRY(args.opt<std::uint32_t>("count"));
    return json_list(TRY(workspace::recent_commits(path, count)), workspace::commit_json);
}

Result<Ordered> git_diff(shell::App&, const shell::Args& args) {
    auto path = TRY(args.text("path"));
    auto commit = TRY(args.opt<std::string>("commitHash"));
    return json_list(TRY(workspace::diff(path, commit)), workspace::diff_file_json);
}

Result<nlohmann::json> git_branches(shell::App&, const shell::Args& args) {
    return TRY(workspace::branches(TRY(args.text("path"))));
}

Result<nlohmann::json> read_project_file(shell::App&, const shell::Args& args) {
    auto workspace_path = TRY(args.text("workspacePath"));
    auto relative = TRY(args.text("relativePath"));
    return TRY(workspace::read_project_file(workspace_path, relative));
}

Result<nlohmann::json> write_project_file(shell::App& app, const shell::Args& args) {
    auto workspace_path = TRY(args.text("workspacePath"));
    auto relative = TRY(args.text("relativePath"));
    auto content = TRY(args.text("content"));
    // The command writes only where the user works: a page script or a model's tool call
    // that names another folder reaches nothing.
    if (!workspaces::is_registered(app, workspace_path))
        return fail(fmt::format("{} is not a registered workspace; project files are written only inside one", workspace_path));
    TRY_VOID(workspace::write_project_file(workspace_path, relative, content));
    return nullptr;
}

Result<Ordered> nodrix_status(shell::App& app, const shell::Args&) { return nodrix::engine_status_json(app); }

Result<nlohmann::json> nodrix_install(shell::App& app, const shell::Args&) {
    TRY_VOID(nodrix::install(app));
    return nullptr;
}

Result<Ordered> nodrix_workspace_status(shell::App&, const shell::Args& args) {
    return nodrix::workspace_status_json(nodrix::workspace_status(TRY(args.text("workspacePath"))));
}

Result<Ordered> nodrix_load_graph(shell::App&, const shell::Args& args) {
    auto graph = nodrix::load_graph(TRY(args.text("workspacePath")));
    if (!graph) return fail("No graph.json found. Run extraction first.");
    return nodrix::graph_json(*graph);
}

Result<nlohmann::json> nodrix_graph_html_path(shell::App&, const shell::Args& args) {
    auto path = nodrix::graph_html_path(TRY(args.text("workspacePath")));
    if (!path) return nullptr;
    return *path;
}

Result<Ordered> nodrix_extract(shell::App& app, const shell::Args& args) {
    return nodrix::workspace_status_json(TRY(nodrix::extract(app, TRY(args.text("workspacePath")))));
}

Result<nlohmann::json> nodrix_query(shell::App& app, const shell::Args& args) {
    auto workspace_path = TRY(args.text("workspacePath"));
    auto question = TRY(args.text("query"));
    return TRY(nodrix::query(app, workspace_path, question));
}

Result<Ordered> ai_farm_analyze(shell::App& app, const shell::Args& args) {
    auto workspace_path = TRY(args.text("workspacePath"));
    auto focus = TRY(args.opt<std::string>("focus"));
    auto panel = TRY(args.opt<bool>("panel"));
    Ordered list = Ordered::array();
    for (const auto& proposal : TRY(ai_farm::analyze(app, workspace_path, focus, panel.value_or(false)))) list.push_back(ai_farm::proposal_json(proposal));
    return list;
}

Result<nlohmann::json> ai_farm_build(shell::App& app, const shell::Args& args) {
    auto workspace_path = TRY(args.text("workspacePath"));
    auto proposal = ai_farm::read_proposal(*TRY(args.value("proposal")));
    // Refused as any malformed argument is: naming the key and the command.
    if (!proposal) return fail(fmt::format("invalid args `proposal` for command `{}`: {}", args.command(), proposal.error()));
    auto engine = TRY(args.opt<std::string>("engine"));
    return TRY(ai_farm::build(app, workspace_path, *proposal, engine));
}

// The task's engine no longer works in its folder once the owner lets it go.
Result<nlohmann::json> ai_farm_release(shell::App&, const shell::Args& args) {
    tasks::clear_conversation_folder(tasks::conversation_key(TRY(args.text("taskId"))));
    return nullptr;
}

Result<Ordered> get_pending_jobs(shell::App& app, const shell::Args&) { return jobs::get_pending_jobs(app); }

Result<nlohmann::json> cancel_job(shell::App& app, const shell::Args& args) {
    auto id = TRY(args.text("jobId"));
    TRY_VOID(jobs::cancel_job(app, id));
    return nullptr;
}

Result<Ordered> get_deployer_config(shell::App& app, const shell::Args&) { return jobs::deployer_config(app); }

Result<Ordered> outcome_cards_recent(shell::App& app, const shell::Args& args) {
    return outcome::outcome_cards_recent(app, TRY(args.opt<std::int64_t>("limit")));
}

Result<Ordered> outcome_claim_types(shell::App&, const shell::Args&) { return outcome::outcome_claim_types(); }

}  // namespace qir::work
