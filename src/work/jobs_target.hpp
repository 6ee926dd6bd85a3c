#pragma once
// Where a remote job may work: the site it names (one of the account's sites with its
// WordPress connection switched on), or the registered workspace it names or that its prompt
// names.
#include "work/jobs.hpp"

namespace qir::jobs {

// The site a job works on: none, the checked domain, or the refusal text.
Result<std::optional<std::string>> check_job_target(shell::App& app, const QIRJob& job);
// Lower case, every run of characters other than letters and digits (any script) one space,
// trimmed.
std::string normalize_words(std::string_view text);
// Whether the prompt names the workspace: by its words, by a web address's site key, or by
// one word squashed alike; never for a name that squashes to fewer than 3 characters.
bool workspace_matches(std::string_view name, std::string_view prompt);
// The registered workspace the job runs in (none: it runs without one), or the refusal text.
Result<std::optional<workspaces::WorkspaceEntry>> choose_workspace(const QIRJob& job,
                                                                   const std::vector<workspaces::WorkspaceEntry>& registered);

}  // namespace qir::jobs
