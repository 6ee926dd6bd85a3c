#include "conversation/working_folder.hpp"

#include "conversation/write_grants.hpp"
#include "core/util.hpp"
#include "engines/cli/cli_llm.hpp"
#include "engines/cli/cli_llm_agent_args.hpp"
#include "engines/cli/cli_llm_claude.hpp"
#include "shell/ipc.hpp"
#include "storage/workspace_list.hpp"
#include "work/workspaces.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace qir::working_folder {
namespace {

namespace fs = std::filesystem;

std::string last_segment(const std::string& path) {
    fs::path folder = fs::path(path).lexically_normal();
    if (folder.filename().empty() && folder.has_parent_path() && folder != folder.root_path()) folder = folder.parent_path();
    std::string name = folder.filename().string();
    return name.empty() ? path : name;
}

struct Project {
    std::string path;
    std::string name;
};

// The workspace the turn is bound to: the one named, else the one the conversation's last
// command-line turn was bound to.
std::optional<Project> bound_project(shell::App& app, const std::optional<std::string>& conversation_id, const std::optional<std::string>& workspace_id) {
    if (workspace_id) {
        if (auto found = workspaces::workspace_by_id(app, *workspace_id)) return Project{found->path, found->name};
        return std::nullopt;
    }
    if (!conversation_id) return std::nullopt;
    auto binding = cli_llm::conversation_workspace(*conversation_id);
    if (!binding || !*binding) return std::nullopt;
    auto path = cli_llm::workspace_path_or(*binding, std::nullopt);
    if (!path) return std::nullopt;
    return Project{*path, (*binding)->name};
}

}  // namespace

Result<WorkingFolder> working_folder(shell::App& app, const std::optional<std::string>& conversation_id, const std::optional<std::string>& workspace_id,
                                     const std::string& engine) {
    const bool claude = engine == "claude";
    if (!claude && !cli_llm::is_agent_engine(engine)) return fail(fmt::format(fmt::runtime(cli_llm::UNKNOWN_ENGINE), engine));
    // Codex, Gemini and Copilot run in the folder they were allowed to write in.
    if (!claude && conversation_id)
        if (auto granted = write_grants::granted_folder(app, *conversation_id, engine)) return WorkingFolder{"granted", *granted, last_segment(*granted), true};

    const std::optional<fs::path> home = util::home_dir();
    std::optional<Project> project = bound_project(app, conversation_id, workspace_id);
    if (claude) {
        // Claude Code never runs in the root or a folder that holds the home folder.
        std::optional<fs::path> scratch = cli_llm::claude_scratch_dir(app);
        auto picked = cli_llm::pick_working_dir(project ? std::optional(project->path) : std::nullopt, home, scratch);
        if (!picked) return fail(std::string(cli_llm::NO_SAFE_FOLDER));
        if (project && *picked == project->path) return WorkingFolder{"project", project->path, project->name.empty() ? last_segment(project->path) : project->name, false};
        return WorkingFolder{"scratch", *picked, last_segment(*picked), false};
    }
    if (project) return WorkingFolder{"project", project->path, project->name.empty() ? last_segment(project->path) : project->name, false};
    std::string home_path = home ? home->string() : std::string();
    return WorkingFolder{"home", home_path, home_path.empty() ? std::string() : last_segment(home_path), false};
}

Result<nlohmann::ordered_json> chat_working_folder(shell::App& app, const shell::Args& args) {
    auto conversation_id = TRY(args.opt<std::string>("conversationId"));
    auto workspace_id = TRY(args.opt<std::string>("workspaceId"));
    auto engine = TRY(args.text("engine"));
    WorkingFolder folder = TRY(working_folder(app, conversation_id, workspace_id, engine));
    nlohmann::ordered_json answer;
    answer["kind"] = folder.kind;
    answer["path"] = folder.path;
    answer["name"] = folder.name;
    answer["granted"] = folder.granted;
    return answer;
}

}  // namespace qir::working_folder
