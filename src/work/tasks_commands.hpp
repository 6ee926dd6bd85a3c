#pragma once
// The bodies of the front-end commands over the task store: the list from the table, one
// task's record and report from the live list, cancel and dismiss.
#include "work/tasks.hpp"

namespace qir::tasks {

Result<std::vector<BackgroundTask>> list_background_tasks(shell::App& app);
Result<BackgroundTask> get_task_result(shell::App& app, const std::string& id);
// {task_id, title, status, succeeded, started_at, completed_at, duration_secs, artifacts, summary}
Result<nlohmann::ordered_json> get_task_report(shell::App& app, const std::string& id);
Result<void> cancel_background_task(shell::App& app, const std::string& id);
void dismiss_task(shell::App& app, const std::string& id);

// The paths that lines saying "... bytes to {path}" name, once each, in order.
std::vector<std::string> report_artifacts(std::string_view result_text);
// Whole seconds from `started` to `completed` when both are RFC 3339 times.
std::optional<std::int64_t> duration_secs(const std::optional<std::string>& started, const std::optional<std::string>& completed);

}  // namespace qir::tasks
