#pragma once
// Plain git for the background work in repositories: one command with an explicit argument
// list in a folder, and the exclude line that keeps task worktrees out of a repository's
// status.
#include "core/result.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace qir::kestrum_lite {

// The folder inside a repository that holds the worktrees of background tasks.
inline constexpr const char* WORKTREES_DIR = ".qir-worktrees";

// Runs `git` (found through PATH) with `args` in `folder`, standard input empty. Success
// gives its standard output, untrimmed; a non-zero exit fails with its standard error; a
// git that cannot be started fails with "Failed to run git: {}".
Result<std::string> git_output(const std::filesystem::path& folder, const std::vector<std::string>& args);

// Makes sure the "info/exclude" file of the repository's common git folder lists
// ".qir-worktrees/", appending the line when it is missing.
Result<void> exclude_worktrees(const std::filesystem::path& repository);

}  // namespace qir::kestrum_lite
