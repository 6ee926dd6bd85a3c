#pragma once
// Kestrum Lite runs under their own control; these put such a run in the task list as a
// task of kind "kestrum_lite" and keep its entry in step with the run.
#include "work/tasks.hpp"

namespace qir::tasks {

// A running "kestrum_lite" task for the repository: its row, its live entry and token, and
// "bg-task-created". NO_DATABASE without a database; the insert's text when it fails.
Result<TrackedTask> register_kestrum_lite_task(shell::App& app, const std::string& title, const std::string& description,
                                               const std::filesystem::path& repository);
// The run's worktree and branch, in the row and the live entry (each where it exists).
void record_worktree(shell::App& app, const std::string& id, const std::filesystem::path& worktree, const std::string& branch);
// Completes the task as given and drops its token.
void finish_tracked_task(shell::App& app, const std::string& id, const std::string& status, const std::string& result_text,
                         const std::string& error_message);

}  // namespace qir::tasks
