#include "kestrum/pipeline/bridge.hpp"

#include "core/limited_run.hpp"
#include "core/program_paths.hpp"
#include "core/util.hpp"
#include "kestrum/pipeline/pipeline_files.hpp"
#include "kestrum/repo/workspace_reads.hpp"
#include "rt/runtime.hpp"

#include <algorithm>
#include <chrono>

namespace qir::kestrum::pipeline {

namespace fs = std::filesystem;

ChildGroupsGuard lock_child_groups() {
    // Function-local and never destroyed: the exit path may still lock it while static
    // destructors run on another thread.
    static auto* groups = new Locked<ChildProcessGroups>;
    return groups->lock();
}

namespace {

std::mutex g_cli_lock;  // guards g_cli
std::optional<std::pair<rt::SteadyTime, std::optional<std::filesystem::path>>> g_cli;

}  // namespace

std::optional<std::filesystem::path> find_kestrum_cli() {
    {
        std::lock_guard guard(g_cli_lock);
        // An instant ahead of now was taken on a clock that has since been replaced: no answer for now.
        rt::SteadyTime now = rt::clock().steady_now();
        if (g_cli && g_cli->first <= now && std::chrono::duration_cast<std::chrono::seconds>(now - g_cli->first).count() <= 59) return g_cli->second;
    }
    std::optional<std::filesystem::path> found;
    if (auto path = program_paths::find_program("kestrum")) found = std::filesystem::path(*path);
    std::lock_guard guard(g_cli_lock);
    g_cli = std::make_pair(rt::clock().steady_now(), found);
    return found;
}

std::filesystem::path home_or_here() { return util::home_dir().value_or("."); }

bool pipeline_unavailable(const std::optional<std::filesystem::path>& cli, const std::filesystem::path& home) {
    std::error_code a, b;
    return !(cli && std::filesystem::is_regular_file(*cli, a) && std::filesystem::is_regular_file(home / ".torvan" / "machine.yml", b));
}

bool pipeline_available() { return !pipeline_unavailable(find_kestrum_cli(), home_or_here()); }

Result<void> require_pipeline(const fs::path& home, const std::optional<fs::path>& cli) {
    if (pipeline_unavailable(cli, home))
        return fail("The Torvan Kestrum is not set up on this machine (needs the `kestrum` CLI and ~/.torvan/machine.yml).");
    return {};
}

std::string job_path(const fs::path& program, const fs::path& home) {
    const std::string base = program_paths::spawn_path(program);
    std::vector<std::string> entries{(home / ".local/bin").string(), (home / ".cargo/bin").string()};
    for (std::size_t start = 0; start <= base.size();) {
        std::size_t end = std::min(base.find(':', start), base.size());
        entries.push_back(base.substr(start, end - start));
        start = end + 1;
    }
    std::string joined;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0 && entries[i] == entries[i - 1]) continue;
        // An entry that holds the separator cannot be joined: the program's own path then.
        if (entries[i].find(':') != std::string::npos) return base;
        if (!joined.empty()) joined += ':';
        joined += entries[i];
    }
    return joined;
}

void set_path_env(limited_run::Command& command, const std::string& path) { command.set_env("PATH", path); }

repo::ReadResult<KestrumProject> load_project(const fs::path& folder) {
    KestrumProject project;
    auto canonical = repo::canonicalize_strict(folder);
    if (!canonical) return std::unexpected(canonical.error());
    project.workspace = *canonical;
    auto text = repo::read_in_repo(project.workspace, ".torvan/project.yml");
    if (!text) return std::unexpected(text.error());
    if (*text) project.project = read_project_yml(**text);
    project.main_root = repo::main_repo_root(project.workspace);
    return project;
}

}  // namespace qir::kestrum::pipeline
