#include "work/tasks.hpp"

#include "shell/app.hpp"
#include "storage/db.hpp"

#include <sqlite3.h>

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

constexpr std::string_view FINISH_SQL =
    "UPDATE background_tasks SET status = ?1, progress = 100, result_text = ?2, error_message = ?3, "
    "completed_at = datetime('now') WHERE id = ?4";

struct StatementFinalizer {
    void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using RawStatement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

std::string column_string(sqlite3_stmt* row, int column) {
    auto text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(row, column))) : std::string();
}

// The row's columns as the record needs them: texts must be stored as text, the optional
// ones may also be NULL, and anything else leaves the whole row out.
std::optional<BackgroundTask> read_row(sqlite3_stmt* row) {
    BackgroundTask task;
    std::string* required[] = {&task.id,       &task.title,          &task.description, &task.task_type,    &task.prompt,
                               &task.status,   nullptr,              &task.progress_label, &task.result_text, &task.error_message,
                               &task.created_at};
    for (int i = 0; i < 11; ++i) {
        if (!required[i]) continue;
        if (sqlite3_column_type(row, i) != SQLITE_TEXT) return std::nullopt;
        *required[i] = column_string(row, i);
    }
    task.progress = sqlite3_column_type(row, 6) == SQLITE_INTEGER
                        ? static_cast<std::uint8_t>(std::clamp<sqlite3_int64>(sqlite3_column_int64(row, 6), 0, 255))
                        : 0;
    std::optional<std::string>* optional[] = {&task.started_at,   &task.completed_at,   &task.parent_id,
                                              &task.workspace_id, &task.workspace_path, &task.engine,
                                              &task.worktree_path, &task.branch_name};
    for (int i = 0; i < 8; ++i) {
        int type = sqlite3_column_type(row, 11 + i);
        if (type == SQLITE_NULL) continue;
        if (type != SQLITE_TEXT) return std::nullopt;
        *optional[i] = column_string(row, 11 + i);
    }
    return task;
}

}  // namespace

std::shared_ptr<TaskManagerState> task_manager_state(shell::App& app) { return app.state().try_get<TaskManagerState>(); }

namespace {
std::mutex g_unattended_lock;  // guards g_unattended
std::set<std::string, std::less<>> g_unattended;
}  // namespace

void mark_unattended_task(const std::string& task_id) {
    std::lock_guard guard(g_unattended_lock);
    g_unattended.insert(task_id);
}

void forget_unattended_task(const std::string& task_id) {
    std::lock_guard guard(g_unattended_lock);
    g_unattended.erase(task_id);
}

bool is_unattended_task(std::string_view task_id) {
    std::lock_guard guard(g_unattended_lock);
    return g_unattended.find(task_id) != g_unattended.end();
}

Result<std::vector<BackgroundTask>> list_tasks(sqlite3* conn) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(conn, LIST_SQL.data(), static_cast<int>(LIST_SQL.size()), &raw, nullptr) != SQLITE_OK)
        return fail(db::error_text(conn));
    RawStatement stmt(raw);
    sqlite3_bind_int(stmt.get(), 1, LIST_LIMIT);
    std::vector<BackgroundTask> tasks;
    for (;;) {
        int rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_DONE) return tasks;
        if (rc != SQLITE_ROW) return fail(db::error_text(conn));
        if (auto task = read_row(stmt.get())) tasks.push_back(std::move(*task));
    }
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

}  // namespace qir::tasks
