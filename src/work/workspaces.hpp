#pragma once
// Registered workspaces: the project folders the user registered (settings "qir_workspaces"),
// the active one, and the request with which a model proposes a new workspace to the owner.
// The stored list's paths and the workspace root are read in storage/workspace_list.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::workspaces {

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

// The entry named by "activeWorkspaceId" when its folder exists, else the last listed entry
// whose folder exists; none for an absent or unreadable registry.
std::optional<ActiveWorkspace> active_workspace(shell::App& app);

// The registered workspace with that id when its folder exists; none otherwise.
std::optional<ActiveWorkspace> workspace_by_id(shell::App& app, std::string_view id);

// An object whose "path" is a text naming an existing folder; "id" when it is a text, "name"
// (empty when it is not a text).
std::optional<ActiveWorkspace> workspace_from_entry(const nlohmann::json& entry);

// Whether the folder is one of the registered workspaces (paths compared lexically
// normalised, hidden ones included).
bool is_registered(shell::App& app, std::string_view path);

// A model's proposal of a folder as a workspace: true when that exact path text is already
// registered. Otherwise the owner is asked through "workspace-add-requested" {path, name},
// unless the folder is sensitive (the filesystem root and what holds the home folder, the
// data folder, hidden and library folders of the home folder, system folders); false either way.
bool request_workspace_add(shell::App& app, const std::string& path, const std::string& name);

}  // namespace qir::workspaces
