// Kestrum Lite runs under their own control; these put such a run in the task list as a
// task of kind "kestrum_lite" and keep its entry in step with the run.
#include "core/util.hpp"
#include "kestrum/repo/hardened_git.hpp"
#include "shell/app.hpp"
#include "storage/db.hpp"
#include "work/tasks.hpp"

namespace qir::tasks {
namespace {

constexpr const char* KESTRUM_LITE = "kestrum_lite";
constexpr int STARTING_PROGRESS = 2;

}  // namespace

Result<TrackedTask> register_kestrum_lite_task(shell::App& app, const std::string& title, const std::string& description,
                                               const std::filesystem::path& repository) {
    BackgroundTask task;
    task.id = "task-" + util::uuid_v4();
    task.title = title;
    task.description = description;
    task.task_type = KESTRUM_LITE;
    task.prompt = description;
    task.status = "running";
    task.progress = STARTING_PROGRESS;
    task.progress_label = "Starting";
    task.created_at = now_rfc3339();
    task.started_at = task.created_at;
    task.workspace_path = kestrum::repo::display_path(repository);
    task.engine = KESTRUM_LITE;

    auto database = db::try_db_state(app);
    if (!database) return fail(std::string(NO_DATABASE));
    {
        auto conn = database->lock();
        TRY_VOID(insert_task_row(conn, task.id, title, description, KESTRUM_LITE, description, std::nullopt, std::nullopt,
                                 task.workspace_path, task.engine));
        // The row stays "pending" if this fails; the run goes on and its end writes the row.
        (void)update_progress_row(conn, task.id, "running", STARTING_PROGRESS, "Starting");
    }
    CancelToken token;
    if (auto state = task_manager_state(app)) {
        state->tasks.lock()->insert_or_assign(task.id, task);
        state->tokens.lock()->insert_or_assign(task.id, token);
    }
    emit_task_created(app, task);
    return TrackedTask{task.id, token};
}

void record_worktree(shell::App& app, const std::string& id, const std::filesystem::path& worktree, const std::string& branch) {
    const std::string path = kestrum::repo::display_path(worktree);
    if (auto database = db::try_db_state(app)) {
        auto conn = database->lock();
        (void)set_worktree(conn, id, path, branch);  // the live entry below still shows it
    }
    if (auto state = task_manager_state(app)) {
        auto held = state->tasks.lock();
        if (auto found = held->find(id); found != held->end()) {
            found->second.worktree_path = path;
            found->second.branch_name = branch;
        }
    }
}

void finish_tracked_task(shell::App& app, const std::string& id, const std::string& status, const std::string& result_text,
                         const std::string& error_message) {
    // The token goes first: once "bg-task-completed" is out, a cancel answers that the task is done.
    if (auto state = task_manager_state(app)) (void)remove_cancel_token(*state, id);
    complete_task(app, id, status, result_text, error_message);
}

}  // namespace qir::tasks
