#include "work/tasks_commands.hpp"

#include "core/unicode.hpp"
#include "core/utc.hpp"
#include "shell/app.hpp"
#include "storage/db.hpp"
#include "work/tasks_lifecycle.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

namespace qir::tasks {
namespace {

constexpr std::string_view ARTIFACT_MARK = " bytes to ";

BackgroundTask copy_live(shell::App& app, const std::string& id, bool& found) {
    found = false;
    auto manager = task_manager_state(app);
    if (!manager) return {};
    auto live_tasks = manager->tasks.lock();
    auto it = live_tasks->find(id);
    if (it == live_tasks->end()) return {};
    found = true;
    return it->second;
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::vector<std::string> report_artifacts(std::string_view result_text) {
    std::vector<std::string> artifacts;
    std::size_t start = 0;
    while (start < result_text.size()) {
        std::size_t end = result_text.find('\n', start);
        if (end == std::string_view::npos) end = result_text.size();
        std::string_view line = result_text.substr(start, end - start);
        start = end + 1;
        std::size_t mark = line.find(ARTIFACT_MARK);
        if (mark == std::string_view::npos) continue;
        std::string_view path = unicode::trim_white_space(line.substr(mark + ARTIFACT_MARK.size()));
        while (path.ends_with('.')) path.remove_suffix(1);
        if (path.empty()) continue;
        if (std::find(artifacts.begin(), artifacts.end(), path) == artifacts.end()) artifacts.emplace_back(path);
    }
    return artifacts;
}

std::optional<std::int64_t> duration_secs(const std::optional<std::string>& started, const std::optional<std::string>& completed) {
    if (!started || !completed) return std::nullopt;
    auto from = utc::parse_rfc3339(*started), to = utc::parse_rfc3339(*completed);
    if (!from || !to) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(*to - *from).count();
}

Result<std::vector<BackgroundTask>> list_background_tasks(shell::App& app) {
    auto db_state = db::try_db_state(app);
    if (!db_state) return fail(std::string(NO_DATABASE));
    auto conn = db_state->lock();
    return list_tasks(conn);
}

Result<BackgroundTask> get_task_result(shell::App& app, const std::string& id) {
    bool found = false;
    BackgroundTask task = copy_live(app, id, found);
    if (!found) return fail(std::string(TASK_NOT_FOUND));
    return task;
}

Result<nlohmann::ordered_json> get_task_report(shell::App& app, const std::string& id) {
    bool found = false;
    BackgroundTask task = copy_live(app, id, found);
    if (!found) return fail(std::string(TASK_NOT_FOUND));
    nlohmann::ordered_json report;
    report["task_id"] = task.id;
    report["title"] = task.title;
    report["status"] = task.status;
    report["succeeded"] = task.status == "completed";
    report["started_at"] = optional_text(task.started_at);
    report["completed_at"] = optional_text(task.completed_at);
    auto duration = duration_secs(task.started_at, task.completed_at);
    report["duration_secs"] = duration ? nlohmann::ordered_json(*duration) : nlohmann::ordered_json(nullptr);
    report["artifacts"] = report_artifacts(task.result_text);
    report["summary"] = task.error_message.empty() ? task.result_text : task.error_message;
    return report;
}

Result<void> cancel_background_task(shell::App& app, const std::string& id) { return cancel_task(app, id); }

void dismiss_task(shell::App& app, const std::string& id) {
    auto manager = task_manager_state(app);
    if (!manager) return;
    auto live_tasks = manager->tasks.lock();
    live_tasks->erase(id);
}

}  // namespace qir::tasks
