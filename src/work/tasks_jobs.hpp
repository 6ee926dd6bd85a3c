#pragma once
// Pipeline jobs as background tasks: the job's entry in the registry and its task, its runner,
// and each output line on its way to the interface.
#include "work/kestrum_jobs.hpp"
#include "work/tasks.hpp"

#include <stop_token>

namespace qir::tasks {

inline constexpr std::size_t JOB_TAIL_LINES = 40;
inline constexpr std::size_t JOB_FINISHED_KEPT = 49;
inline constexpr rt::Duration JOB_PROGRESS_INTERVAL = std::chrono::milliseconds(250);
inline constexpr std::size_t JOB_LABEL_CHARS = 120;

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
// Runs one job to its end on the calling thread through the bridge's child runner
// (kestrum::pipeline::run_child), every output line to the task's output, then the job's state,
// an audit entry and the task's completion.
void run_kestrum_job(shell::App& app, const std::string& task_id, kestrum_jobs::KestrumJobSpec request, std::stop_source token);

}  // namespace qir::tasks
