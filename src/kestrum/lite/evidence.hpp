#pragma once
// The evidence a run leaves beside its change (results.json and SUMMARY.md, each checked before
// it is written), the status lines of acceptance files, and the git helpers that name the run's
// files for its commit.
#include "core/result.hpp"
#include "kestrum/lite/run.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qir::kestrum::lite {

inline constexpr std::string_view GATE_STATUSES[] = {"PASS", "FAIL", "SKIPPED", "MISSING", "ADVISORY"};
inline constexpr std::string_view UAC_STATUSES[] = {"PASS", "FAIL", "BLOCKED", "PENDING"};


// A criterion's status: "UAC-n", its status and its note ("PENDING" and "" without a result).
struct CriterionStatus {
    std::string id;
    std::string status;
    std::string note;
    bool operator==(const CriterionStatus&) const = default;
};
using IdStatus = std::pair<std::string, std::string>;

// The local time as "%Y-%m-%d %H:%M".
std::string evidence_timestamp();
// results.json as written: two-space indentation, keys sorted at every level, a final line feed.
std::string results_json_text(const RunContext& run, std::string_view when);
std::string summary_text(const RunContext& run, std::string_view when);
// The codes of a results.json value and of a SUMMARY.md text, in checking order, each once.
std::vector<std::string> validate_results(const nlohmann::json& results);
std::vector<std::string> validate_summary(std::string_view text);
// Builds results.json and SUMMARY.md, checks both, and only then writes them (never through
// a link, each whole or not at all).
Result<void> write_evidence(const RunContext& run);

// Every "UAC-n: STATUS" line of a text: first-appearance order, the last status wins.
std::vector<IdStatus> parse_uac_status_lines(std::string_view text);
CriterionStatus criterion_status(const std::map<int, UacResult>& results, std::uint32_t n);
std::vector<CriterionStatus> criteria_statuses(const std::map<int, UacResult>& results, std::uint32_t first, std::uint32_t last);
std::vector<IdStatus> without_notes(const std::vector<CriterionStatus>& statuses);
// "PASS", "FAIL" or "BLOCKED" over the run's criteria.
std::string uac_verdict(const RunContext& run);
std::vector<std::string> unpassed_criteria(const std::vector<IdStatus>& statuses);
bool lacks_number(const std::vector<std::uint32_t>& numbers, std::uint32_t n);

// git in the run's worktree, its git folder and work tree named before the arguments.
Result<std::string> git_in_worktree(const std::filesystem::path& git_dir, const std::filesystem::path& worktree,
                                    const std::vector<std::string>& args);
Result<bool> git_has_output(const Result<std::string>& result);
Result<std::string> git_trimmed(const Result<std::string>& result);
bool path_exists(const std::filesystem::path& folder, std::string_view relative);
// ":(literal){path}" for each path that exists in the worktree, in order.
std::vector<std::string> literal_pathspecs(const std::vector<std::string>& paths, const std::filesystem::path& worktree);

}  // namespace qir::kestrum::lite
