// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
#include "shell/command_binding.hpp"
#include "shell/ipc.hpp"
#include "work/jobs.hpp"
#include "work/outcome.hpp"
#include "work/tasks.hpp"

#include <nlohmann/json.hpp>

namespace qir::work {
namespace {

using Ordered = nlohmann::ordered_json;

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

Result<Ordered> get_pending_jobs(shell::App& app, const shell::Args&) { return jobs::get_pending_jobs(app); }

Result<nlohmann::json> cancel_job(shell::App& app, const shell::Args& args) {
    auto id = TRY(args.text("jobId"));
    TRY_VOID(jobs::cancel_job(app, id));
    return nullptr;
}

Result<Ordered> outcome_cards_recent(shell::App& app, const shell::Args& args) {
    return outcome::outcome_cards_recent(app, TRY(args.opt<std::int64_t>("limit")));
}

Result<Ordered> outcome_claim_types(shell::App&, const shell::Args&) { return outcome::outcome_claim_types(); }

}  // namespace

shell::CommandBindings command_bindings() {
    static constexpr shell::CommandBinding BINDINGS[] = {
        {"list_background_tasks", list_background_tasks},
        {"get_task_result", get_task_result},
        {"get_task_report", get_task_report},
        {"cancel_background_task", cancel_background_task},
        {"dismiss_task", dismiss_task},
        {"get_pending_jobs", get_pending_jobs},
        {"cancel_job", cancel_job},
        {"outcome_cards_recent", outcome_cards_recent},
        {"outcome_claim_types", outcome_claim_types},
    };
    return BINDINGS;
}

}  // namespace qir::work
