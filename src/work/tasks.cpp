// The task record, its rows, and the process-wide maps of conversation folders and
// unattended tasks.
#include "work/tasks.hpp"

#include "shell/app.hpp"
#include "shell/events.hpp"
#include "storage/db.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

namespace qir::tasks {
namespace {

constexpr std::string_view LIST_SQL =
    "SELECT id, title, description, task_type, prompt, status, progress, progress_label, result_text, error_message, "
    "created_at, started_at, completed_at, parent_id, workspace_id, workspace_path, engine, worktree_path, branch_name "
    "FROM background_tasks ORDER BY created_at DESC LIMIT ?1";

constexpr std::string_view INSERT_SQL =
    "INSERT INTO background_tasks (id, title, description, task_type, prompt, status, parent_id, workspace_id, "
    "workspace_path, engine) VALUES (?1, ?2, ?3, ?4, ?5, 'pending', ?6, ?7, ?8, ?9)";

constexpr std::string_view PROGRESS_SQL =
    "UPDATE background_tasks SET status = ?1, progress = ?2, progress_label = ?3, started_at = COALESCE(started_at, "
    "CASE WHEN ?1 = 'running' THEN datetime('now') ELSE NULL END) WHERE id = ?4";

constexpr std::string_view FINISH_SQL =
    "UPDATE background_tasks SET status = ?1, progress = 100, result_text = ?2, error_message = ?3, "
    "completed_at = datetime('now') WHERE id = ?4";

constexpr std::string_view WORKTREE_SQL = "UPDATE background_tasks SET worktree_path = ?1, branch_name = ?2 WHERE id = ?3";

// Every unfinished row, not only those that the live list loads: a row older than the 50
// newest would otherwise stay "running" for ever.
constexpr std::string_view FAIL_UNFINISHED_SQL =
    "UPDATE background_tasks SET status = 'failed', progress = 100, result_text = '', "
    "error_message = CASE WHEN branch_name IS NOT NULL AND branch_name <> '' AND worktree_path IS NOT NULL "
    "THEN ?1 || branch_name || ?2 || worktree_path || ?3 ELSE ?4 END, completed_at = datetime('now') "
    "WHERE status IN ('running', 'pending')";
// "App restarted during execution. Work may remain on branch {} (worktree: {})", in the pieces around its two values.
constexpr std::string_view RESTARTED_ON_BRANCH_PIECES[] = {"App restarted during execution. Work may remain on branch ",
                                                           " (worktree: ", ")"};

// The row's columns as the record needs them: texts must be stored as text, the optional
// ones may also be NULL, and anything else leaves the whole row out.
std::optional<BackgroundTask> read_row(const db::Statement& row) {
    BackgroundTask task;
    std::string* required[] = {&task.id,       &task.title,          &task.description, &task.task_type,    &task.prompt,
                               &task.status,   nullptr,              &task.progress_label, &task.result_text, &task.error_message,
                               &task.created_at};
    for (int i = 0; i < 11; ++i) {
        if (!required[i]) continue;
        auto text = row.column_text(i);
        if (!text) return std::nullopt;
        *required[i] = std::move(*text);
    }
    task.progress = row.column_is_integer(6)
                        ? static_cast<std::uint8_t>(std::clamp<std::int64_t>(row.column_int64(6), 0, 255))
                        : 0;
    std::optional<std::string>* optional[] = {&task.started_at,   &task.completed_at,   &task.parent_id,
                                              &task.workspace_id, &task.workspace_path, &task.engine,
                                              &task.worktree_path, &task.branch_name};
    for (int i = 0; i < 8; ++i) {
        if (row.column_is_null(11 + i)) continue;
        auto text = row.column_text(11 + i);
        if (!text) return std::nullopt;
        *optional[i] = std::move(*text);
    }
    return task;
}

Result<void> bind_optional(db::Statement& stmt, int index, const std::optional<std::string>& value) {
    return value ? stmt.bind_text(index, *value) : stmt.bind_null(index);
}

nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// ConversationFolders: made on first use and never destroyed, since runs may still use it
// while the process exits.
struct FolderMap {
    std::mutex lock;  // guards folders
    std::map<std::string, std::string> folders;
};
FolderMap& folder_map() {
    static auto* map = new FolderMap;
    return *map;
}

}  // namespace

std::shared_ptr<TaskManagerState> task_manager_state(shell::App& app) { return app.state().try_get<TaskManagerState>(); }

nlohmann::ordered_json task_to_json(const BackgroundTask& task) {
    nlohmann::ordered_json json;
    json["id"] = task.id;
    json["title"] = task.title;
    json["description"] = task.description;
    json["task_type"] = task.task_type;
    json["prompt"] = task.prompt;
    json["status"] = task.status;
    json["progress"] = task.progress;
    json["progress_label"] = task.progress_label;
    json["result_text"] = task.result_text;
    json["error_message"] = task.error_message;
    json["created_at"] = task.created_at;
    json["started_at"] = optional_json(task.started_at);
    json["completed_at"] = optional_json(task.completed_at);
    json["parent_id"] = optional_json(task.parent_id);
    json["workspace_id"] = optional_json(task.workspace_id);
    json["workspace_path"] = optional_json(task.workspace_path);
    json["engine"] = optional_json(task.engine);
    json["worktree_path"] = optional_json(task.worktree_path);
    json["branch_name"] = optional_json(task.branch_name);
    return json;
}

Result<std::vector<BackgroundTask>> list_tasks(sqlite3* conn) {
    auto stmt = TRY(db::Statement::prepare(conn, LIST_SQL));
    TRY_VOID(stmt.bind_int64(1, LIST_LIMIT));
    std::vector<BackgroundTask> tasks;
    while (TRY(stmt.step()))
        if (auto task = read_row(stmt)) tasks.push_back(std::move(*task));
    return tasks;
}

Result<void> insert_task_row(sqlite3* conn, const std::string& id, const std::string& title, const std::string& description,
                             const std::string& task_type, const std::string& prompt, const std::optional<std::string>& parent_id,
                             const std::optional<std::string>& workspace_id, const std::optional<std::string>& workspace_path,
                             const std::optional<std::string>& engine) {
    auto stmt = TRY(db::Statement::prepare(conn, INSERT_SQL));
    TRY_VOID(stmt.bind_text(1, id));
    TRY_VOID(stmt.bind_text(2, title));
    TRY_VOID(stmt.bind_text(3, description));
    TRY_VOID(stmt.bind_text(4, task_type));
    TRY_VOID(stmt.bind_text(5, prompt));
    TRY_VOID(bind_optional(stmt, 6, parent_id));
    TRY_VOID(bind_optional(stmt, 7, workspace_id));
    TRY_VOID(bind_optional(stmt, 8, workspace_path));
    TRY_VOID(bind_optional(stmt, 9, engine));
    TRY_VOID(stmt.step());
    return {};
}

Result<void> update_progress_row(sqlite3* conn, const std::string& id, const std::string& status, int progress,
                                 const std::string& label) {
    auto stmt = TRY(db::Statement::prepare(conn, PROGRESS_SQL));
    TRY_VOID(stmt.bind_text(1, status));
    TRY_VOID(stmt.bind_int64(2, progress));
    TRY_VOID(stmt.bind_text(3, label));
    TRY_VOID(stmt.bind_text(4, id));
    TRY_VOID(stmt.step());
    return {};
}

Result<void> finish_task_row(sqlite3* conn, const std::string& task_id, const std::string& status,
                             const std::optional<std::string>& result_text, const std::optional<std::string>& error_message) {
    auto stmt = TRY(db::Statement::prepare(conn, FINISH_SQL));
    TRY_VOID(stmt.bind_text(1, status));
    TRY_VOID(stmt.bind_text(2, result_text.value_or("")));
    TRY_VOID(stmt.bind_text(3, error_message.value_or("")));
    TRY_VOID(stmt.bind_text(4, task_id));
    TRY_VOID(stmt.step());
    return {};
}

Result<void> set_worktree(sqlite3* conn, const std::string& id, const std::string& worktree_path, const std::string& branch_name) {
    auto stmt = TRY(db::Statement::prepare(conn, WORKTREE_SQL));
    TRY_VOID(stmt.bind_text(1, worktree_path));
    TRY_VOID(stmt.bind_text(2, branch_name));
    TRY_VOID(stmt.bind_text(3, id));
    TRY_VOID(stmt.step());
    return {};
}

Result<void> fail_unfinished_rows(sqlite3* conn) {
    auto stmt = TRY(db::Statement::prepare(conn, FAIL_UNFINISHED_SQL));
    TRY_VOID(stmt.bind_text(1, RESTARTED_ON_BRANCH_PIECES[0]));
    TRY_VOID(stmt.bind_text(2, RESTARTED_ON_BRANCH_PIECES[1]));
    TRY_VOID(stmt.bind_text(3, RESTARTED_ON_BRANCH_PIECES[2]));
    TRY_VOID(stmt.bind_text(4, RESTARTED_TEXT));
    TRY_VOID(stmt.step());
    return {};
}

std::string conversation_key(std::string_view task_id) { return "bg-task-" + std::string(task_id); }

void set_conversation_folder(const std::string& key, const std::string& folder) {
    auto& map = folder_map();
    std::lock_guard guard(map.lock);
    map.folders.insert_or_assign(key, folder);
}

void clear_conversation_folder(const std::string& key) {
    auto& map = folder_map();
    std::lock_guard guard(map.lock);
    map.folders.erase(key);
}

std::optional<std::string> conversation_folder(const std::string& key) {
    auto& map = folder_map();
    std::lock_guard guard(map.lock);
    auto it = map.folders.find(key);
    if (it == map.folders.end()) return std::nullopt;
    return it->second;
}

std::string now_rfc3339() { return rt::now_text(); }

void emit_task_created(shell::App& app, const BackgroundTask& task) {
    // The record keeps its field order inside the payload.
    nlohmann::ordered_json payload;
    payload["task"] = task_to_json(task);
    app.events().emit_raw(shell::Event{"bg-task-created", payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)});
}

void emit_task_progress(shell::App& app, const std::string& id, const std::string& status, int progress, const std::string& label) {
    app.emit("bg-task-progress", nlohmann::json{{"id", id}, {"status", status}, {"progress", progress}, {"progress_label", label}});
}

}  // namespace qir::tasks
