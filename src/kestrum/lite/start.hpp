#pragma once
// The start of a run (its checks, the pull before it, its id, branch and task), the wrapper that
// records how the run ended, and the tasks of runs.
#include "core/result.hpp"
#include "kestrum/lite/git_policy.hpp"
#include "kestrum/lite/registry.hpp"
#include "kestrum/lite/run.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::kestrum::lite {

// The task manager's operations, installed at start-up (the task list lives in a layer that
// includes this one).
struct TaskCalls {
    std::function<Result<std::pair<std::string, std::stop_source>>(shell::App&, const std::string& title, const std::string& text,
                                                                   const std::filesystem::path& repository)>
        register_task;
    std::function<void(shell::App&, const std::string& id, const std::filesystem::path& worktree, const std::string& branch)> record_worktree;
    // The task's current status; none when the task manager does not know it.
    std::function<std::optional<std::string>(shell::App&, const std::string& id)> status;
    std::function<void(shell::App&, const std::string& id, int progress, const std::string& label)> update_progress;
    std::function<void(shell::App&, const std::string& id, const std::string& status, const std::string& result, const std::string& error)>
        finish;
    std::function<Result<void>(shell::App&, const std::string& id)> cancel;
};
void set_task_calls(TaskCalls calls);

// Held armed by a run from its first step; dropped armed (an exception, an early return), it
// ends the run as failed and finishes its task.
class RunGuard {
public:
    RunGuard(shell::App& app, std::string run_id, std::string task_id);
    ~RunGuard();
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;
    void disarm() { m_armed = false; }

private:
    shell::App& m_app;
    std::string m_run_id;
    std::string m_task_id;
    bool m_armed = true;
};

// The outcome's one-line summary: the task's result or error.
std::string outcome_text(const RunOutcome& outcome, std::string_view worktree);
// The background body of a run: context, pipeline, then the outcome recorded everywhere.
void run_and_record(shell::App& app, const StartContext& start, const GitSettings& git, const std::string& run_key, const std::string& task_id,
                    std::stop_source cancel);

// Fires the cancellation of the run's task, then ends the run cancelled at its stage and
// finishes its task, unless the run ended first; "No such run." for an unknown run, the task
// manager's text for a task that already ended.
Result<void> cancel_run(shell::App& app, const std::string& run_id);

std::string title_slug(std::string_view title);
std::string next_run_id(const std::filesystem::path& repository, std::string_view acceptance_dir, const std::vector<std::string>& registry_ids);
std::string pull_description(std::string_view workspace, const GitSettings& settings);
// Checks, the pull when the contract asks for one, the registry entry and the task; the run
// itself goes on in the background.
Result<LiteRun> start_run(shell::App& app, std::string_view workspace, std::string_view title, std::string_view description,
                          const std::optional<std::string>& kind);

}  // namespace qir::kestrum::lite
