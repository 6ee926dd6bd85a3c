#pragma once
// Publication of the registered workspaces and connected sites to the account service.
namespace qir::shell {
class App;
}

namespace qir::job_workspace {

// Starts a publication in the background; its outcome is not awaited.
void schedule_publish(shell::App& app);

}  // namespace qir::job_workspace
