// The run guard: whether anything moved under the run, namely the owner's main folder (its
// files, hooks, info files and configuration), its branches, the worktree's link to the
// repository and the worktree's branch.
#include "kestrum/lite/guard.hpp"

#include "core/file_read.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "kestrum/lite/evidence.hpp"
#include "kestrum/lite/registry.hpp"
#include "kestrum/lite/run.hpp"
#include "kestrum/lite/snapshots.hpp"
#include "kestrum/repo/repo_facts.hpp"
#include "kestrum/repo/repo_reader.hpp"
#include "rt/runtime.hpp"

#include <fmt/core.h>

namespace qir::kestrum::lite {
namespace {

constexpr const char* OUTSIDE_CHANGED =
    "files outside the run's worktree changed: {}. Nothing more runs; inspect the repo (edits in the main folder during a run also stop it).";
constexpr const char* BRANCH_MOVED = "the default branch `{}` or the main folder's checked-out branch moved during the run.";
constexpr const char* LINK_CHANGED = "the worktree's .git link changed; nothing more runs.";
constexpr const char* OFF_BRANCH = "the worktree is no longer on {}.";

struct GuardState {
    MainFolderSnapshot snapshot;
    MainGitState git;
};

}  // namespace

std::vector<std::string> owned_paths(const RunContext& run) { return {".torvan", run.contract.acceptance_dir, run.evidence_dir}; }

std::optional<RunOutcome> run_guard(RunContext& run, std::string_view stage) {
    auto taken = rt::on_blocking_pool([folder = run.repository, branch = run.contract.default_branch] {
        return GuardState{main_folder_snapshot(folder), main_git_state(folder, branch)};
    });
    GuardState now = taken ? std::move(*taken) : GuardState{};

    auto changed = snapshot_differences(run.baseline_snapshot, now.snapshot);
    if (!changed.empty()) return blocked(run, stage, fmt::format(OUTSIDE_CHANGED, text::join(changed, ", ")));
    if (now.git != run.baseline_git) return blocked(run, stage, fmt::format(BRANCH_MOVED, run.contract.default_branch));
    std::string link = file_read::read_all(run.worktree / ".git", repo::REPO_FILE_LIMIT, {.final_link = file_read::FinalLink::Refused}).value_or("");
    if (link != run.git_file_text || !repo::is_repo_or_own_worktree(run.worktree, run.repository)) return blocked(run, stage, LINK_CHANGED);
    auto branch = git_in_worktree(run.git_dir, run.worktree, {"symbolic-ref", "--quiet", "--short", "HEAD"});
    if (!branch || unicode::trim_white_space(*branch) != run.branch) return blocked(run, stage, fmt::format(OFF_BRANCH, run.branch));
    return std::nullopt;
}

}  // namespace qir::kestrum::lite
