#pragma once
// Kestrum Lite's helpers around the git layer: plain git for read-only queries, the masking
// that every git-facing text passes, the facts of a repository that runs and background tasks
// rely on (a commit, a worktree of its own, the exclude line of the worktrees folder), and the
// Markdown sections that acceptance and evidence files are divided into.
#include "core/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::kestrum_lite {

// The folder inside a repository that holds the worktrees of runs and background tasks.
inline constexpr const char* WORKTREES_DIR = ".qir-worktrees";

// Runs `git` (found through PATH) with exactly `args` in `folder`, with this process's
// environment. Success gives its standard output, untrimmed; a non-zero exit fails with its
// standard error, redacted (redact_urls); a git that cannot be started fails with "Failed to
// run git: {}".
Result<std::string> git_output(const std::filesystem::path& folder, const std::vector<std::string>& args);

// Every run of non-white-space characters passed through project_setup::redact_url: the
// user-info of a URL becomes "***" and its query "?***".
std::string redact_urls(std::string_view text);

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

// A Markdown file divided at its "## " headings: the lines before the first heading form the
// section with the empty heading, and a heading that comes again continues its first section.
struct Section {
    std::string heading;  // trimmed of contract white space
    std::vector<std::string> lines;
};
std::vector<Section> markdown_sections(std::string_view text);
// The body lines of the first section headed exactly `heading`; null when there is none.
const std::vector<std::string>* section_by_heading(const std::vector<Section>& sections, std::string_view heading);

}  // namespace qir::kestrum_lite
