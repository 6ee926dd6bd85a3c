#pragma once
// The folders that the stored workspace list names, the workspace root and the test that
// refuses folders too broad to work in: the protected-settings guard, the file-access scope
// and the workspaces themselves read them alike.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::workspace_list {

// The "path" of every entry of the document {"workspaces": [...], ...} (settings
// "qir_workspaces") that has a non-empty one, in stored order (hidden ones too); empty for an
// absent or unreadable document.
std::vector<std::string> registered_paths(std::optional<std::string_view> registered_json);

// The setting "workspace_path" when it is a non-empty text (untrimmed), else
// "<home>/Torvan", or "~/Torvan" when no home folder is known. Never fails.
std::string workspace_root(shell::App& app);

// True for the filesystem root and for the home folder or any folder that contains it,
// compared on real paths where they resolve.
bool is_root_or_home_ancestor(const std::filesystem::path& path, const std::optional<std::filesystem::path>& home);

// The real path where the path exists; otherwise its lexical form ("." dropped, ".." taking
// the previous component) on the real path of its nearest existing ancestor.
std::filesystem::path resolve_path(const std::filesystem::path& path);

}  // namespace qir::workspace_list
