#pragma once
// Background tasks: the task record, the live list with its cancellation tokens
// (`TaskManagerState`), the rows of the table `background_tasks`, and the whole life of a
// task: creation with admission, progress, completion with the roll-up into its parent,
// cancellation, the repair after a restart, the run in its workspace or its own git
// worktree, the front-end commands over the store, and the pipeline jobs run as tasks.
#include "core/locked.hpp"
#include "core/result.hpp"
#include "rt/runtime.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <filesystem>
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
    Locked<std::map<std::string, BackgroundTask>> tasks;  // the live list
    Locked<std::map<std::string, CancelToken>> tokens;
};

// Absent before the start-up step registered it.
std::shared_ptr<TaskManagerState> task_manager_state(shell::App& app);

inline constexpr int LIST_LIMIT = 50;
// At most this many tasks without a parent start by admission, whatever the capacity.
inline constexpr std::size_t TOP_LEVEL_LIMIT = 3;
inline constexpr std::size_t DEFAULT_CAPACITY = 8;
inline constexpr std::size_t MAX_CAPACITY = 64;

// Fixed texts that callers and tests compare with.
inline constexpr std::string_view NOTIFICATION_TITLE = "QIR Background Task";
inline constexpr std::string_view TASK_NOT_FOUND = "Task not found";
inline constexpr std::string_view NOT_FOUND_OR_DONE = "Task not found or already completed";
inline constexpr std::string_view CANCELLED_BEFORE_START = "Cancelled before start";
inline constexpr std::string_view CANCELLED_BY_USER = "Cancelled by user";
inline constexpr std::string_view RESTARTED_TEXT = "App restarted during execution";
inline constexpr std::string_view NO_DATABASE = "The local database is not available.";

// ---- the record and its rows ----

// The JSON form of events and commands: the fields in declaration order, none as null.
nlohmann::ordered_json task_to_json(const BackgroundTask& task);

// The 50 most recently created tasks, newest first. A row whose texts cannot be read is
// left out. The caller holds the connection (for every row operation below).
Result<std::vector<BackgroundTask>> list_tasks(sqlite3* conn);

// A new row with status 'pending'; the other columns take their defaults.
Result<void> insert_task_row(sqlite3* conn, const std::string& id, const std::string& title, const std::string& description,
                             const std::string& task_type, const std::string& prompt, const std::optional<std::string>& parent_id,
                             const std::optional<std::string>& workspace_id, const std::optional<std::string>& workspace_path,
                             const std::optional<std::string>& engine);

// Status, progress and label; the first "running" also sets started_at.
Result<void> update_progress_row(sqlite3* conn, const std::string& id, const std::string& status, int progress,
                                 const std::string& label);

// Ends one row: status, progress 100, result, error and the completion time. The text
// columns hold no NULL, so none is stored as empty text.
Result<void> finish_task_row(sqlite3* conn, const std::string& task_id, const std::string& status,
                             const std::optional<std::string>& result_text, const std::optional<std::string>& error_message);

Result<void> set_worktree(sqlite3* conn, const std::string& id, const std::string& worktree_path, const std::string& branch_name);

// Ends every row left running or pending, in one statement: failed, with
// "App restarted during execution", naming the branch and worktree when both were recorded
// and the branch is not empty.
Result<void> fail_unfinished_rows(sqlite3* conn);

// ---- process-wide maps ----

// The conversation key of a task's runs: "bg-task-{id}".
std::string conversation_key(std::string_view task_id);

// `ConversationFolders`: the working folder of a conversation key.
void set_conversation_folder(const std::string& key, const std::string& folder);
void clear_conversation_folder(const std::string& key);
std::optional<std::string> conversation_folder(const std::string& key);

// ---- shared by the parts of the module ----

// The clock's time in the store's RFC 3339 form.
std::string now_rfc3339();
// "bg-task-created" with {"task": the record}.
void emit_task_created(shell::App& app, const BackgroundTask& task);
// "bg-task-progress" with {"id", "status", "progress", "progress_label"}.
void emit_task_progress(shell::App& app, const std::string& id, const std::string& status, int progress, const std::string& label);

// ---- the lifecycle ----

struct TaskWorkspace {
    std::string path;
    std::optional<std::string> id;
};

struct NewTask {
    std::string title = {};
    std::string prompt = {};
    std::string task_type = {};
    std::optional<std::string> parent_id = {};
    std::optional<TaskWorkspace> workspace = {};  // none: the parent's worktree or workspace
    std::optional<std::string> engine = {};       // kept only when not blank
    bool unattended = false;
};

// ---- Kestrum Lite runs shown as tasks ----

struct TrackedTask {
    std::string id;
    CancelToken token;  // cancel_background_task fires it
};

// ---- the run ----

inline constexpr std::string_view RUN_INSTRUCTIONS =
    "You are QIR (Torvan Digital Intelligence) running a background task. Task type: {}. Execute the task thoroughly. "
    "Use qir_update_task_progress to report your progress (0-100) at key milestones. When done, provide a concise "
    "summary of what you accomplished.";
// The files that tell coding agents the repository's rules, copied into a fresh worktree.
inline constexpr std::string_view RULE_FILES[] = {"qir-rules.md", "CLAUDE.md", ".cursorrules", "agents.md"};

}  // namespace qir::tasks
