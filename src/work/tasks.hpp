#pragma once
// Background tasks: the task record, the live list with its cancellation tokens
// (`TaskManagerState`) and the row operations on the table `background_tasks`.
#include "core/result.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace qir::shell {
class App;
}

namespace qir::tasks {

struct BackgroundTask {
    std::string id;  // "task-<uuid>"
    std::string title;
    std::string description;
    std::string task_type;
    std::string prompt;
    std::string status;  // "pending", "running", "completed", "failed" or "cancelled"
    std::uint8_t progress = 0;
    std::string progress_label;
    std::string result_text;
    std::string error_message;
    std::string created_at;
    std::optional<std::string> started_at;
    std::optional<std::string> completed_at;
    std::optional<std::string> parent_id;
    std::optional<std::string> workspace_id;
    std::optional<std::string> workspace_path;
    std::optional<std::string> engine;
    std::optional<std::string> worktree_path;
    std::optional<std::string> branch_name;
};

// A shared handle: cancelling any copy cancels them all; runs watch its stop token.
using CancelToken = std::stop_source;

// Registered empty; the start-up step fills the task list. The two maps have their own locks
// and are never locked together.
struct TaskManagerState {
    std::mutex tasks_lock;  // guards tasks
    std::map<std::string, BackgroundTask> tasks;  // the live list

    std::mutex tokens_lock;  // guards tokens
    std::map<std::string, CancelToken> tokens;
};

// Absent before the start-up step registered it.
std::shared_ptr<TaskManagerState> task_manager_state(shell::App& app);

// The ids of tasks created as unattended: nobody watches their runs, so the approval rules
// treat a "bg-task-<id>" origin of theirs as unattended. Behind one process-wide lock.
void mark_unattended_task(const std::string& task_id);
void forget_unattended_task(const std::string& task_id);
bool is_unattended_task(std::string_view task_id);

inline constexpr int LIST_LIMIT = 50;

// The 50 most recently created tasks, newest first. A row whose texts cannot be read is
// left out. The caller holds the connection.
Result<std::vector<BackgroundTask>> list_tasks(sqlite3* conn);

// Ends one row: status, progress 100, result, error and the completion time. The text
// columns hold no NULL, so none is stored as empty text. The caller holds the connection.
Result<void> finish_task_row(sqlite3* conn, const std::string& task_id, const std::string& status,
                             const std::optional<std::string>& result_text, const std::optional<std::string>& error_message);

}  // namespace qir::tasks
