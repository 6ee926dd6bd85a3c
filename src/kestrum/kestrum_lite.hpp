#pragma once
// Kestrum Lite's helpers around the git layer: plain git for read-only queries, the masking
// that every git-facing text passes, the facts of a repository that runs and background tasks
// rely on (a commit, a worktree of its own, the exclude line of the worktrees folder), and the
// Markdown sections that acceptance and evidence files are divided into.
#include "core/result.hpp"
#include "kestrum/lite_contract.hpp"
#include "kestrum/project_commands.hpp"
#include "protection/security_settings.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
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

// ---- settings, the worst-case cost and the pre-flight ----

// The owner's two model tiers and the cost cap in US dollars, defaults where unreadable.
struct LiteSettings {
    security_settings::ModelTiers models;
    double cap_usd = 25;
};
LiteSettings load_settings(shell::App& app);

struct RoleEstimate {
    std::string role;
    std::string model;
    std::int64_t calls = 0;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    double usd = 0;  // rounded to cents
};
// The worst case of one run: the fixed budget of each role priced for its model.
struct CostEstimate {
    std::vector<RoleEstimate> roles = {};
    double total_usd = 0;
    double cap_usd = 0;
    bool within_cap = false;
};
CostEstimate estimate_cost(const security_settings::ModelTiers& models, double cap);
// Writes the member "estimate" of `object`.
void write_estimate_json(nlohmann::ordered_json& object, const CostEstimate& estimate);
// Writes {heavy, standard} as the member `member` of `object`.
void write_models_json(nlohmann::ordered_json& object, std::string_view member, const security_settings::ModelTiers& models);
// The reply of kestrum_lite_settings.
nlohmann::ordered_json settings_json(const LiteSettings& settings);

// Everything that would stop a run in a repository: each problem the owner can fix is a
// blocker; a problem with the request itself is the failure.
struct PreflightReport {
    std::string workspace;
    std::filesystem::path repository;
    bool lite = false;
    std::optional<lite_contract::LiteContract> contract = {};
    std::vector<std::string> contract_errors = {};
    std::string commands_state = "none";
    std::optional<std::string> commands_error = {};
    std::vector<project_commands::CommandCheck> command_checks = {};
    CostEstimate estimate = {};
    security_settings::ModelTiers models = {};
    std::vector<std::string> blockers = {};
};
// Blocking: reads files and runs git.
Result<PreflightReport> preflight(std::string_view workspace, const std::vector<std::string>& roots, const std::optional<std::string>& pins,
                                  const security_settings::ModelTiers& models, double cap);
nlohmann::ordered_json preflight_json(const PreflightReport& report);

}  // namespace qir::kestrum_lite
