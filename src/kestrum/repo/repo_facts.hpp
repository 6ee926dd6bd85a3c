#pragma once
// Git for queries and the worktrees of background tasks, and the facts of a repository that runs and background tasks
// rely on: a commit, a worktree of its own, the exclude line of the worktrees folder.
#include "core/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::kestrum::repo {

// The folder inside a repository that holds the worktrees of runs and background tasks.
inline constexpr const char* WORKTREES_DIR = ".qir-worktrees";

// Runs git with `args` in `folder` through the one runner (core/git_run) as a local call.
// Success gives its standard output, untrimmed; a non-zero exit fails with its
// standard error, redacted (redact_urls); a git that cannot be started fails with "Failed to
// run git: {}".
Result<std::string> git_output(const std::filesystem::path& folder, const std::vector<std::string>& args);

// The object id of `revision` in the repository (git rev-parse --verify --quiet through the
// hardened layer), or none.
std::optional<std::string> resolve_commit(const std::filesystem::path& folder, std::string_view revision);

// True when `folder` is the repository itself or a linked worktree that the repository
// created: its ".git" file names an admin folder under the repository's ".git/worktrees", and
// that admin folder points back at this ".git" file.
bool is_repo_or_own_worktree(const std::filesystem::path& folder, const std::filesystem::path& repository);

// Makes sure the "info/exclude" file of the repository's common git folder lists
// ".qir-worktrees/", appending the line when it is missing. Best effort: a failure changes
// nothing and is not reported.
void exclude_worktrees(const std::filesystem::path& repository);

}  // namespace qir::kestrum::repo
