#pragma once
// The interface's commands for the file-access scope. Kept apart from the scope itself, which
// the protected-settings guard reads: setting the roots goes through that guard.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::fs_scope_commands {

// Inline.
Result<nlohmann::json> get_granted_file_roots(shell::App& app, const shell::Args& args);
// Inline; `roots`: a guarded write of the protected setting; adding a folder needs the owner's change.
Result<nlohmann::json> set_granted_file_roots(shell::App& app, const shell::Args& args);
// Inline.
Result<nlohmann::json> fs_workspace_root(shell::App& app, const shell::Args& args);

}  // namespace qir::fs_scope_commands
