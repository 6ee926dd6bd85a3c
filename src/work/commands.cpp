// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
#include "shell/command_binding.hpp"
#include "shell/ipc.hpp"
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

}  // namespace

shell::CommandBindings command_bindings() {
    static constexpr shell::CommandBinding BINDINGS[] = {
        {"list_background_tasks", list_background_tasks},
        {"get_task_result", get_task_result},
        {"get_task_report", get_task_report},
        {"cancel_background_task", cancel_background_task},
        {"dismiss_task", dismiss_task},
    };
    return BINDINGS;
}

}  // namespace qir::work
