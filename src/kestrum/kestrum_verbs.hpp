#pragma once
// The pipeline bridge's process-wide bookkeeping that outlives any one request: the process
// groups of running pipeline jobs, test gates and project commands, which the exit request
// kills so that no build or test keeps running after the application is gone. The background
// pipeline jobs of this session live with the background tasks (work/kestrum_jobs).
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
// The same for the tool found on this computer and the current home folder, the other way round.
bool pipeline_available();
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

}  // namespace qir::kestrum_verbs
