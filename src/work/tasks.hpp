#pragma once
// Background tasks: the task record, the live list with its cancellation tokens
// (`TaskManagerState`), the rows of the table `background_tasks`, and the whole life of a
// task: creation with admission, progress, completion with the roll-up into its parent,
// cancellation, the repair after a restart, the run in its workspace or its own git
// worktree, the front-end commands over the store, and the pipeline jobs run as tasks.
#include "core/locked.hpp"
#include "core/result.hpp"
#include "rt/runtime.hpp"
#include "work/kestrum_jobs.hpp"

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

// The trimmed type when it is one of the five the chat tool admits, "general" for none or
// blank, else "task_type must be one of: site_build, report, research, document, general".
Result<std::string> validate_task_type(const std::optional<std::string>& task_type);

// How many tasks may run at once: "maxLiveAgents" of "qir_settings" (0 gives 1, above 64
// gives 64), 8 when it is missing or not a whole non-negative number.
std::size_t max_live_agents(shell::App& app);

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

// Records the task, emits "bg-task-created" and starts it when admission allows (else it
// waits as "pending"); the new id, or the database's error text.
Result<std::string> create_task(shell::App& app, const NewTask& task);

void update_progress(shell::App& app, const std::string& id, const std::string& status, std::uint8_t progress,
                     const std::string& label);
// A running step's progress from outside the task's own runner (a Kestrum Lite run): dropped
// once the task has ended, checked in the completions' order, so a report that races the end
// never sets the ended task back to running.
void report_progress(shell::App& app, const std::string& id, std::uint8_t progress, const std::string& label);

// Ends the task: live entry, row, "bg-task-completed", the notification, the interaction log,
// the roll-up into its parent, then the start of waiting tasks.
void complete_task(shell::App& app, const std::string& id, const std::string& status, const std::string& result_text,
                   const std::string& error_message);

// A pending task ends at once as cancelled; a running one has its token cancelled.
Result<void> cancel_task(shell::App& app, const std::string& id);

// Both take the task's token out of the map.
std::optional<CancelToken> find_cancel_token(TaskManagerState& state, const std::string& id);
std::optional<CancelToken> remove_cancel_token(TaskManagerState& state, const std::string& id);

// Once at start-up: every row left unfinished by the last exit ends failed, then the 50
// newest rows fill the live list (without tokens).
void recover_after_restart(shell::App& app);

// ---- Kestrum Lite runs shown as tasks ----

struct TrackedTask {
    std::string id;
    CancelToken token;  // cancel_background_task fires it
};
// A running "kestrum_lite" task for the repository: its row, its live entry and token, and
// "bg-task-created". NO_DATABASE without a database; the insert's text when it fails.
Result<TrackedTask> register_kestrum_lite_task(shell::App& app, const std::string& title, const std::string& description,
                                               const std::filesystem::path& repository);
// The run's worktree and branch, in the row and the live entry (each where it exists).
void record_worktree(shell::App& app, const std::string& id, const std::filesystem::path& worktree, const std::string& branch);
// Completes the task as given and drops its token.
void finish_tracked_task(shell::App& app, const std::string& id, const std::string& status, const std::string& result_text,
                         const std::string& error_message);

// The chat's background-task tools (qir_background_task, qir_update_task_progress).
void install_task_tools();

// ---- the run ----

inline constexpr std::string_view RUN_INSTRUCTIONS =
    "You are QIR (Torvan Digital Intelligence) running a background task. Task type: {}. Execute the task thoroughly. "
    "Use qir_update_task_progress to report your progress (0-100) at key milestones. When done, provide a concise "
    "summary of what you accomplished.";
// The files that tell coding agents the repository's rules, copied into a fresh worktree.
inline constexpr std::string_view RULE_FILES[] = {"qir-rules.md", "CLAUDE.md", ".cursorrules", "agents.md"};

// Starts run_task on the runtime and returns at once.
void spawn_task_run(shell::App& app, const std::string& id, const std::string& prompt, const std::string& task_type,
                    CancelToken token);
// Carries the task from "running" to its end through complete_task.
void run_task(shell::App& app, const std::string& id, const std::string& prompt, const std::string& task_type,
              CancelToken token);

// The prompt with each mention of `workspace` that ends at the end, at white space or at one
// of / \ " ' ) , . : ; ] ` } replaced by `worktree`.
std::string rewrite_prompt(const std::string& prompt, const std::string& workspace, const std::string& worktree);

// ---- the front-end commands' bodies ----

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

// ---- pipeline jobs as tasks ----

inline constexpr std::size_t JOB_TAIL_LINES = 40;
inline constexpr std::size_t JOB_FINISHED_KEPT = 49;
inline constexpr rt::Duration JOB_PROGRESS_INTERVAL = std::chrono::milliseconds(250);
inline constexpr std::size_t JOB_LABEL_CHARS = 120;
inline constexpr std::string_view JOB_REGISTRY_UNAVAILABLE = "job registry unavailable";

// What the job's runner keeps between output lines.
struct JobOutputContext {
    std::string task_id;
    std::deque<std::string> tail;  // the last JOB_TAIL_LINES lines, oldest first
    shell::App* app = nullptr;
    rt::SteadyTime last_progress;
};

// Registers the job and its task (directly "running") and starts its runner; the job id,
// which is the task id, or why it could not start.
Result<std::string> start_kestrum_job(shell::App& app, kestrum_jobs::KestrumJobSpec request);
void set_kestrum_job_state(const std::string& job_id, const std::string& status, std::optional<std::int32_t> exit);
// One output line: the registry's log, the tail, "bg-task-log", and at most every 250 ms
// the task's label with a "bg-task-progress".
void on_kestrum_job_output(JobOutputContext& context, const std::string& line);

}  // namespace qir::tasks
