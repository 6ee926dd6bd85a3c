#pragma once
// Registered workspaces: the project folders the user registered (settings "qir_workspaces"),
// the active one, the default workspace root, the test that refuses folders too broad to work
// in, and the request with which a model proposes a new workspace to the owner.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::app {

// One registered workspace inside the document {"workspaces": [...], "activeWorkspaceId": ...}.
struct WorkspaceEntry {
    std::string id;
    std::string name;
    std::string path;
    bool hidden = false;
};

// The resolved active workspace: a folder that exists now.
struct ActiveWorkspace {
    std::string path;
    std::optional<std::string> id;
    std::string name;
};

// The "path" of every entry that has a non-empty one, in stored order (hidden ones too);
// empty for an absent or unreadable document.
std::vector<std::string> workspace_paths(std::optional<std::string_view> registered_json);

// The setting "workspace_path" when it is a non-empty text (untrimmed), else
// "<home>/Torvan", or "~/Torvan" when no home folder is known. Never fails.
std::string workspace_root(shell::App& app);

// The home folder: $HOME, else the account's home directory.
std::optional<std::filesystem::path> home_dir();

// True for the filesystem root and for the home folder or any folder that contains it,
// compared on real paths where they resolve.
bool is_root_or_home_ancestor(const std::filesystem::path& path, const std::optional<std::filesystem::path>& home);

// The entry named by "activeWorkspaceId" when its folder exists, else the last listed entry
// whose folder exists; none for an absent or unreadable registry.
std::optional<ActiveWorkspace> active_workspace(shell::App& app);

// An object whose "path" is a text naming an existing folder; "id" when it is a text, "name"
// (empty when it is not a text).
std::optional<ActiveWorkspace> workspace_from_entry(const nlohmann::json& entry);

// The real path where the path exists; otherwise its lexical form ("." dropped, ".." taking
// the previous component) on the real path of its nearest existing ancestor.
std::filesystem::path resolve_path(const std::filesystem::path& path);

// A model's proposal of a folder as a workspace: true when that exact path text is already
// registered. Otherwise the owner is asked through "workspace-add-requested" {path, name},
// unless the folder is sensitive (the filesystem root and what holds the home folder, the
// data folder, hidden and library folders of the home folder, system folders); false either way.
bool request_workspace_add(shell::App& app, const std::string& path, const std::string& name);

}  // namespace qir::app
