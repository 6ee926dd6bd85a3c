#include "kestrum/kestrum_verbs.hpp"

#include "core/program_paths.hpp"
#include "core/util.hpp"
#include "kestrum/kestrum_lite.hpp"
#include "protection/fs_scope.hpp"
#include "rt/runtime.hpp"
#include "storage/workspace_list.hpp"

#include <fmt/core.h>

#include <chrono>

namespace qir::kestrum_verbs {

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

std::filesystem::path home_dir() {
    if (auto home = workspace_list::home_dir(); home && !home->empty()) return *home;
    return ".";
}

bool pipeline_unavailable(const std::optional<std::filesystem::path>& cli, const std::filesystem::path& home) {
    std::error_code a, b;
    return !(cli && std::filesystem::is_regular_file(*cli, a) && std::filesystem::is_regular_file(home / ".torvan" / "machine.yml", b));
}

bool pipeline_available() { return !pipeline_unavailable(find_kestrum_cli(), home_dir()); }

Result<std::filesystem::path> resolve_workspace(const std::string& workspace, const std::vector<std::string>& roots) {
    if (workspace.empty()) return fail("workspace is required");
    if (workspace.front() != '/') return fail("workspace must be an absolute path");
    if (roots.empty()) return fail("no File Access roots are configured");
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::canonical(workspace, ec);
    if (ec || !fs_scope::is_within_roots(folder.string(), roots)) {
        bool inside_real_root = false;
        for (const std::string& root : roots) {
            std::error_code e;
            std::filesystem::path real = std::filesystem::canonical(root, e);
            if (!e && !ec && fs_scope::is_within_roots(folder.string(), {real.string()})) inside_real_root = true;
        }
        if (!inside_real_root) return fail(fmt::format("{} resolves outside the File Access folders", workspace));
    }
    if (!std::filesystem::is_directory(folder, ec)) return fail(fmt::format("{} is not a folder", workspace));
    return folder;
}

Result<KestrumProject> load_project(const std::filesystem::path& folder) {
    std::error_code ec;
    KestrumProject project;
    project.workspace = std::filesystem::canonical(folder, ec);
    if (ec) return fail(fmt::format("{} is not a folder", folder.string()));
    project.has_project_file = std::filesystem::is_regular_file(project.workspace / ".torvan" / "project.yml", ec);
    return project;
}

bool is_git_work_tree(const std::filesystem::path& folder) {
    auto out = kestrum_lite::git_output(folder, {"rev-parse", "--is-inside-work-tree"});
    return out && util::trim_ascii(*out) == "true";
}

}  // namespace qir::kestrum_verbs
