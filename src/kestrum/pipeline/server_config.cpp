#include "kestrum/pipeline/server_config.hpp"

#include "core/program_paths.hpp"
#include "kestrum/pipeline/bridge.hpp"
#include "kestrum/repo/workspace_reads.hpp"
#include "mcp/mcp_config.hpp"
#include "protection/fs_scope.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "storage/settings.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

namespace qir::kestrum::pipeline {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr auto REPO_CHECK_REUSE = std::chrono::seconds(4);

std::mutex g_repo_cache_lock;  // guards g_repo_cache
std::map<std::string, std::pair<rt::SteadyTime, bool>> g_repo_cache;

// The flag of the repository check: may this folder host the pipeline server?
bool repository_allows(const fs::path& folder) {
    std::string key = folder.string();
    {
        std::lock_guard guard(g_repo_cache_lock);
        if (auto it = g_repo_cache.find(key); it != g_repo_cache.end())
            if (std::chrono::duration_cast<std::chrono::seconds>(rt::clock().steady_now() - it->second.first) <= REPO_CHECK_REUSE)
                return it->second.second;
    }
    bool flag = repo::check_repo_root(folder).has_value();
    std::lock_guard guard(g_repo_cache_lock);
    g_repo_cache[key] = {rt::clock().steady_now(), flag};
    return flag;
}

}  // namespace

std::optional<std::string> active_workspace_path(shell::App& app) {
    std::optional<std::string> workspace;
    if (auto stored = settings::get_string(app, "qir_workspaces")) {
        json document = json::parse(*stored, nullptr, false);
        if (document.is_object()) {
            auto active = document.find("activeWorkspaceId");
            auto entries = document.find("workspaces");
            if (active != document.end() && active->is_string() && entries != document.end() && entries->is_array())
                for (const json& entry : *entries)
                    if (entry.is_object())
                        if (auto id = entry.find("id"); id != entry.end() && id->is_string() && *id == *active) {
                            if (auto path = entry.find("path"); path != entry.end() && path->is_string()) workspace = path->get<std::string>();
                            break;
                        }
        }
    }
    return workspace;
}

std::optional<mcp::McpServerConfig> server_config(shell::App& app) {
    auto cli = find_kestrum_cli();
    fs::path home = home_or_here();
    std::vector<std::string> roots = fs_scope::allowed_roots(app);
    std::optional<std::string> workspace = active_workspace_path(app);
    if (pipeline_unavailable(cli, home) || !cli || !workspace) return std::nullopt;
    auto folder = repo::resolve_workspace(*workspace, roots);
    if (!folder) return std::nullopt;
    std::string command = cli->string();
    std::string path_env = program_paths::spawn_path(*cli);
    if (!repository_allows(*folder)) return std::nullopt;
    auto project = load_project(*folder);
    if (!project || !project->project) return std::nullopt;
    std::string label = project->project->name.value_or(folder->filename().string());
    if (label.empty()) label = "repo";
    mcp::McpServerConfig config;
    config.id = "torvan-kestrum";
    config.name = fmt::format("Torvan Kestrum ({})", label);
    config.transport = "stdio";
    config.command = command;
    config.args = {"mcp", "--root", project->workspace.string()};
    if (!path_env.empty()) config.env["PATH"] = path_env;
    config.fingerprint = mcp::config_fingerprint("stdio", config.command, config.args, "", config.env);
    return config;
}

}  // namespace qir::kestrum::pipeline
