#include "work/tasks_tools.hpp"

#include "core/json_member.hpp"
#include "engines/tool_calls/cloud_llm_exec.hpp"
#include "turns/run_scope.hpp"
#include "work/tasks_lifecycle.hpp"

#include <nlohmann/json.hpp>

namespace qir::tasks {
namespace {

constexpr std::string_view TASK_ORIGIN = "bg-task-";

// The task a run works for, from its origin "bg-task-{id}".
std::optional<std::string> origin_task(std::string_view origin) {
    if (!origin.starts_with(TASK_ORIGIN) || origin.size() == TASK_ORIGIN.size()) return std::nullopt;
    return std::string(origin.substr(TASK_ORIGIN.size()));
}

cloud_llm::ToolRun background_task(shell::App& app, const nlohmann::json& args, const std::string& origin) {
    auto type = validate_task_type(json_member::text(args, "task_type"));
    if (!type) return cloud_llm::tool_failed(type.error());
    NewTask task{.title = json_member::text(args, "title").value_or(""),
                 .prompt = json_member::text(args, "prompt").value_or(""),
                 .task_type = *type,
                 .parent_id = origin_task(origin),
                 // A task started by an unattended run runs unattended too.
                 .unattended = run_scope::is_unattended_origin(origin)};
    auto id = create_task(app, task);
    if (!id) return cloud_llm::tool_failed(id.error());
    return cloud_llm::tool_done(nlohmann::ordered_json{{"task_id", *id}, {"title", task.title}, {"started", true}}.dump());
}

cloud_llm::ToolRun update_task_progress(shell::App& app, const nlohmann::json& args, const std::string& origin) {
    auto id = origin_task(origin);
    if (!id) return cloud_llm::tool_failed("qir_update_task_progress is only available inside a background task.");
    auto progress = args.find("progress");
    std::int64_t value = progress != args.end() && progress->is_number_integer() ? progress->get<std::int64_t>() : 0;
    update_progress(app, *id, "running", static_cast<std::uint8_t>(std::clamp<std::int64_t>(value, 0, 100)),
                    json_member::text(args, "label").value_or(""));
    return cloud_llm::tool_done("Progress updated.");
}

}  // namespace

void install_task_tools() {
    cloud_llm::set_builtin_handler("qir_background_task", background_task);
    cloud_llm::set_builtin_handler("qir_update_task_progress", update_task_progress);
}

}  // namespace qir::tasks
