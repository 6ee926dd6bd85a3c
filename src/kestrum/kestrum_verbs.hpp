#pragma once
// The pipeline bridge's process-wide bookkeeping that outlives any one request: the process
// groups of running pipeline jobs, test gates and project commands, which the exit request
// kills so that no build or test keeps running after the application is gone; and the
// background pipeline jobs of this session with their runner.
#include "core/locked.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::kestrum_verbs {

// The process-group ids of the children that are running now. A runner adds its child's
// group as soon as the child runs and removes it once the child and its group are gone.
using ChildProcessGroups = std::set<pid_t>;

// The locked set; the lock is released when the guard goes. Holders never block while they
// hold it (no waiting on children, prompts or the network), so the exit path may take it.
using ChildGroupsGuard = Locked<ChildProcessGroups>::Guard;

// Locks the process-wide set, created on first use. A std::mutex is never left poisoned by
// a holder that failed, so there is no poisoned state to report here.
ChildGroupsGuard lock_child_groups();

// The `kestrum` tool found through the command-line tool lookup; the answer, found or not, is
// reused while the whole seconds since the lookup are 59 or fewer.
std::optional<std::filesystem::path> find_kestrum_cli();
// HOME when set and not empty, else the account's home folder, else ".".
std::filesystem::path home_dir();
// False only when the tool is given and is a regular file, and "{home}/.torvan/machine.yml" is one.
bool pipeline_unavailable(const std::optional<std::filesystem::path>& cli, const std::filesystem::path& home);
// The canonical workspace folder, which must lie inside one of the roots.
Result<std::filesystem::path> resolve_workspace(const std::string& workspace, const std::vector<std::string>& roots);

// A pipeline project as far as the pipeline server entry needs it. The project file's own
// fields are read by the project-file reader, which is not part of this build yet, so `name`
// stays empty and the entry is labelled with the folder's name.
struct KestrumProject {
    std::filesystem::path workspace;  // canonical
    bool has_project_file = false;    // ".torvan/project.yml" is a regular file
    std::optional<std::string> name;
};
Result<KestrumProject> load_project(const std::filesystem::path& folder);

// True when git, run in the folder with "rev-parse --is-inside-work-tree", prints "true".
bool is_git_work_tree(const std::filesystem::path& folder);

// ---- background pipeline jobs ----

// One job that a pipeline tool prepared.
struct KestrumJobRequest {
    std::string tool;                     // the asking tool's name
    std::filesystem::path program;        // the `kestrum` executable
    std::vector<std::string> args;
    std::filesystem::path cwd;            // the folder the process runs in
    std::filesystem::path workspace_path; // the project folder
    std::string title;
    std::string ticket;                   // what the job works on; two running jobs never share it
};

inline constexpr std::size_t JOB_LOG_MAX_LINES = 400;

// A job started in this session; kept in memory only.
struct KestrumJob {
    std::string job_id = {};  // equal to its task id
    std::string tool = {};
    std::string command = {};  // display_command_line of the arguments
    std::string cwd = {};      // display form
    std::string status = {};   // "running", then "completed", "failed" or "cancelled"
    std::deque<std::string> log = {};  // the newest JOB_LOG_MAX_LINES output lines, oldest first
    std::string ticket = {};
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

// The longest output line passed on whole; the rest of a longer line is dropped.
inline constexpr std::size_t JOB_LINE_MAX_BYTES = 16 * 1024;

// Runs one job to its end on the calling thread: the program in a process group of its own,
// every output line to the task's output, the group killed when `token` is cancelled (and
// once the program itself has exited, so that nothing of the job outlives it), then the
// job's state, an audit entry and the task's completion.
void run_job(shell::App& app, const std::string& task_id, KestrumJobRequest request, std::stop_source token);

}  // namespace qir::kestrum_verbs
