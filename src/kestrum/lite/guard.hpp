#pragma once
// The run guard: whether anything moved under a run (the owner's main folder, its branches, the
// worktree's link to the repository and the worktree's branch).
#include "kestrum/lite/run.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::kestrum::lite {

// ".torvan", the acceptance folder and the run's evidence folder.
std::vector<std::string> owned_paths(const RunContext& run);
// None when the main folder, its branches, the worktree's link and branch are as they were.
std::optional<RunOutcome> run_guard(RunContext& run, std::string_view stage);

}  // namespace qir::kestrum::lite
