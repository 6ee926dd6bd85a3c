#pragma once
// Publication of the registered workspaces and connected sites to the account service, and
// the readers of the registry that the publication and the remote-job worker use.
#include "work/workspaces.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::job_workspace {

// Starts a publication in the background; its outcome is not awaited.
void schedule_publish(shell::App& app);

// An object whose "id" is a non-empty text; "name" and "path" are empty unless texts, and
// "hidden" holds only for the JSON value true.
std::optional<workspaces::WorkspaceEntry> read_workspace_entry(const nlohmann::json& entry);

// The registered entries that are readable, not hidden and whose folder exists, in stored
// order; empty for an absent or unreadable registry.
std::vector<workspaces::WorkspaceEntry> visible_workspaces(shell::App& app);

}  // namespace qir::job_workspace
