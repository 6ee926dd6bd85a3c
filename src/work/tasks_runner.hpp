#pragma once
// The run of one task: its engine, its own git worktree where the rules give one, the
// engine raced against the task's cancellation, and the decision whether the worktree stays.
#include "work/tasks.hpp"

namespace qir::tasks {

// Starts run_task on the runtime and returns at once.
void spawn_task_run(shell::App& app, const std::string& id, const std::string& prompt, const std::string& task_type,
                    CancelToken token);
// Carries the task from "running" to its end through complete_task.
void run_task(shell::App& app, const std::string& id, const std::string& prompt, const std::string& task_type,
              CancelToken token);

// The prompt with each mention of `workspace` that ends at the end, at white space or at one
// of / \ " ' ) , . : ; ] ` } replaced by `worktree`.
std::string rewrite_prompt(const std::string& prompt, const std::string& workspace, const std::string& worktree);

}  // namespace qir::tasks
