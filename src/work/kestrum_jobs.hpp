#pragma once
// The background pipeline jobs of this session: one `kestrum` run prepared by a pipeline tool,
// kept as a background task, with the registry of the jobs started and their runner.
#include "core/locked.hpp"
#include "kestrum/pipeline/bridge.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::kestrum_jobs {

// One job that a pipeline tool prepared.
using KestrumJobSpec = kestrum::pipeline::KestrumJobSpec;

inline constexpr std::size_t JOB_LOG_MAX_LINES = 400;

// A job started in this session; kept in memory only.
struct KestrumJob {
    std::string job_id = {};  // equal to its task id
    std::string tool = {};
    std::string command = {};  // display_command_line of the arguments
    std::string cwd = {};      // display form
    std::string status = {};   // "running", then "completed", "failed" or "cancelled"
    std::deque<std::string> log = {};  // the newest JOB_LOG_MAX_LINES output lines, oldest first
    std::string key = {};
    std::optional<std::int32_t> exit = {};
    std::uint64_t sequence = 0;  // start order
};

using KestrumJobRegistry = std::map<std::string, KestrumJob>;

// The locked registry, as ChildGroupsGuard; never poisoned for the same reason.
using JobRegistryGuard = Locked<KestrumJobRegistry>::Guard;
JobRegistryGuard lock_job_registry();

// The next start-order number of the process (1, 2, ...), taken atomically.
std::uint64_t next_job_sequence();

// "kestrum" followed by a blank and each argument; an argument that is empty or holds white
// space is shown in double quotes with backslash escapes.
std::string display_command_line(const std::vector<std::string>& args);

// Runs one job to its end on the calling thread through the bridge's child runner
// (kestrum::pipeline::run_child), every output line to the task's output, then the job's state,
// an audit entry and the task's completion.
void run_kestrum_job(shell::App& app, const std::string& task_id, KestrumJobSpec request, std::stop_source token);

}  // namespace qir::kestrum_jobs
