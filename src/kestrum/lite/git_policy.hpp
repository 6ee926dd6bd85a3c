#pragma once
// The contract's git policy as a run sees it, the checks that keep a repository from redirecting
// a push, pull or request, and the pull before a run.
#include "core/result.hpp"
#include "kestrum/repo/contract.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::kestrum::lite {

// All blocking: they read files and run git through the hardened layer.

enum class GitPolicy { Never, Ask, Auto };
// "auto" and "ask" as written; every other text is never.
GitPolicy parse_policy(std::string_view text);
std::string_view policy_word(GitPolicy policy);

struct GitSettings {
    std::string hosting;
    std::string remote;
    std::string default_branch;
    std::string branch_policy;
    GitPolicy push = GitPolicy::Never;
    GitPolicy pull = GitPolicy::Never;
    GitPolicy pr = GitPolicy::Never;
    bool operator==(const GitSettings&) const = default;
};
GitSettings git_settings(const repo::LiteContract& contract);

// The git settings of a repository's project file, with the contract's evidence folder.
struct RepoGitSettings {
    GitSettings settings;
    std::string evidence_dir;
};
Result<RepoGitSettings> read_git_settings(const std::filesystem::path& repository);

// What the contract lets a run do with git: an action that is off for any reason is never.
struct GitView {
    std::string hosting;
    std::string remote;  // "", "refused", or the remote with its secrets masked
    std::string default_branch;
    std::string request_label;  // "pull request", "merge request" or ""
    std::optional<std::string> note;
    GitPolicy pull = GitPolicy::Never;
    GitPolicy push = GitPolicy::Never;
    GitPolicy pr = GitPolicy::Never;
    bool operator==(const GitView&) const = default;
};
GitView git_view(const GitSettings& settings);

// None when the remote may be used for a push, pull or request; else the refusal.
std::optional<std::string> check_git_remote(std::string_view remote);
// Refuses a repository whose own .git/config sets anything beyond the allow-list.
std::optional<std::string> check_local_config(const std::filesystem::path& folder);
// Refuses a repository with a remote (or legacy remote file) named exactly like `remote`.
std::optional<std::string> check_remote_not_shadowed(const std::filesystem::path& folder, std::string_view remote);
// The display paths of the other worktrees that have `branch` checked out.
std::vector<std::string> worktrees_with_branch(const std::filesystem::path& folder, std::string_view branch);
bool is_ancestor(const std::filesystem::path& folder, std::string_view a, std::string_view b);

struct PullOutcome {
    enum class Kind { Skipped, UpToDate, Ahead, FastForwarded };
    Kind kind = Kind::Skipped;
    std::string why = {};     // Skipped
    std::string commit = {};  // UpToDate, Ahead
    std::string from = {};    // FastForwarded
    std::string to = {};      // FastForwarded
};
// `Skipped { why: "…" }` and the other variants as the audit log records them.
std::string pull_outcome_text(const PullOutcome& outcome);
// Fetches the default branch from the contract's remote and fast-forwards the local branch;
// never merges, never touches a dirty checkout.
Result<PullOutcome> pull_default_branch(const std::filesystem::path& folder, const GitSettings& settings);

}  // namespace qir::kestrum::lite
