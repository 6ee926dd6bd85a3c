#pragma once
// Registered workspaces: the project folders the user registered (settings "qir_workspaces"),
// the default workspace root, and the test that refuses folders too broad to work in.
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

}  // namespace qir::app
