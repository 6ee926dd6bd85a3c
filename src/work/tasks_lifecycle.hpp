#pragma once
// The life of a task: creation with admission, progress, completion with the roll-up into
// its parent and the start of waiting tasks, cancellation, and the repair after a restart.
#include "work/tasks.hpp"

namespace qir::tasks {

// How a task that may start now begins its run: the runner (work/tasks_runner.hpp) reports
// back to the lifecycle through complete_task, so the start-up installs it here.
using TaskStarter = void (*)(shell::App& app, const std::string& id, const std::string& prompt, const std::string& task_type,
                             CancelToken token);
void set_task_starter(TaskStarter starter);

// The trimmed type when it is one of the five the chat tool admits, "general" for none or
// blank, else "task_type must be one of: site_build, report, research, document, general".
Result<std::string> validate_task_type(const std::optional<std::string>& task_type);

// How many tasks may run at once: "maxLiveAgents" of "qir_settings" (0 gives 1, above 64
// gives 64), 8 when it is missing or not a whole non-negative number.
std::size_t max_live_agents(shell::App& app);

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

}  // namespace qir::tasks
