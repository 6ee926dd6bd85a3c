#pragma once
// Running one approved remote job on the active engine (in its workspace, on its site or
// with neither).
#include "work/jobs.hpp"

namespace qir::jobs {

// Runs one approved job: the deploy run for "deploy", the active engine for the rest.
Result<std::string> run_job(shell::App& app, const QIRJob& job, const std::optional<workspaces::WorkspaceEntry>& workspace,
                            const std::optional<std::string>& site);

}  // namespace qir::jobs
