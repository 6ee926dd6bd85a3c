#pragma once
// The chat's background-task tools: a model starts a task (a subtask when it runs inside one)
// and reports the progress of the task it runs in.
#include "work/tasks.hpp"

namespace qir::tasks {

// The chat's background-task tools (qir_background_task, qir_update_task_progress).
void install_task_tools();

}  // namespace qir::tasks
