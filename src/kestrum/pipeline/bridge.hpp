#pragma once
// The pipeline bridge's process-wide bookkeeping that outlives any one request: the process
// groups of running pipeline jobs, test gates and project commands, which the exit request
// kills so that no build or test keeps running after the application is gone. The background
// pipeline jobs of this session live with the background tasks (work/kestrum_jobs).
#include "core/locked.hpp"
#include "core/limited_run.hpp"
#include "core/result.hpp"
#include "kestrum/pipeline/pipeline_files.hpp"
#include "kestrum/repo/workspace_reads.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::kestrum::pipeline {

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
// The home folder (util::home_dir), else ".".
std::filesystem::path home_or_here();
// False only when the tool is given and is a regular file, and "{home}/.torvan/machine.yml" is one.
bool pipeline_unavailable(const std::optional<std::filesystem::path>& cli, const std::filesystem::path& home);
// The same for the tool found on this computer and the current home folder, the other way round.
bool pipeline_available();
// The refusal of every pipeline verb while the pipeline is not set up on this computer.
Result<void> require_pipeline(const std::filesystem::path& home, const std::optional<std::filesystem::path>& cli);
// PATH for a child of the pipeline bridge: the home folder's ".local/bin" and ".cargo/bin"
// ahead of the program's own search path, adjacent repeats dropped.
std::string job_path(const std::filesystem::path& program, const std::filesystem::path& home);
// Sets PATH, and only PATH, on a prepared child command.
void set_path_env(limited_run::Command& command, const std::string& path);

// The pipeline project of a repository: its canonical folder, its main checkout and what its
// ".torvan/project.yml" says (none when the folder has no such file).
struct KestrumProject {
    std::filesystem::path workspace;  // canonical
    std::filesystem::path main_root;  // == workspace unless a linked worktree
    std::optional<ProjectYml> project;
};
repo::ReadResult<KestrumProject> load_project(const std::filesystem::path& folder);

// ---- the engines' pipeline tools ----

// A job that a gated tool prepared, for the background tasks to run.
struct KestrumJobSpec {
    std::string tool;                      // the asking tool's name
    std::filesystem::path program;         // the `kestrum` executable
    std::vector<std::string> args;
    std::filesystem::path cwd;             // the folder the process runs in
    std::filesystem::path workspace_path;  // the project folder
    std::string label;                     // the task's title: "kestrum " and the verb's short form
    std::string key;                       // "{main checkout}#{ticket}" or "...#intake"; two running jobs never share it
};

}  // namespace qir::kestrum::pipeline
