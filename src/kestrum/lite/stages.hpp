#pragma once
// The stages after the owner's approval (build, test, review, verify, commit) and the whole
// pipeline of a run in its fixed order.
#include "kestrum/lite/run.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qir::kestrum::lite {

inline constexpr std::size_t GATE_LOG_LINES = 200000;
inline constexpr std::size_t GATE_TAIL_LINES = 30;
inline constexpr std::size_t GATE_TAIL_CHARS = 500;
inline constexpr int REVIEW_PASSES = 3;
inline constexpr std::size_t REVIEW_DIFF_CHARS = 60000;
// The identity of a commit in a repository that names no author address of its own.
inline constexpr const char* COMMIT_NAME = "QIR Kestrum Lite";
inline constexpr const char* COMMIT_EMAIL = "kestrum-lite@qir-desktop.invalid";

std::set<std::string> untracked_files(const std::filesystem::path& git_dir, const std::filesystem::path& worktree, bool include_ignored);
bool is_left_over_file(const RunContext& run, std::string_view path);
std::string builder_prompt(const RunContext& run);
std::optional<RunOutcome> build_stage(RunContext& run, std::string_view label, std::string_view extra);
// The failing gates' names, or the ending.
std::variant<std::vector<std::string>, RunOutcome> run_gates(RunContext& run, std::string_view label);
std::optional<RunOutcome> test_stage(RunContext& run, std::string_view label);

struct ReviewVerdict {
    std::string text;
    bool clean = false;
    bool operator==(const ReviewVerdict&) const = default;
};
ReviewVerdict review_verdict(std::string_view reply);
std::string review_diff_text(const RunContext& run);
std::optional<RunOutcome> review_stage(RunContext& run);

// What the verifier's answer says of each criterion 1..count; unmarked ones get the default note.
struct VerifierMarks {
    std::map<int, UacResult> results;
    std::vector<std::uint32_t> marked;
};
VerifierMarks parse_verifier_answer(std::string_view reply, std::uint32_t count, std::string_view default_note);
std::optional<RunOutcome> verify_stage(RunContext& run);
std::string commit_message(const RunContext& run);
// The new commit id, or the ending.
std::variant<std::string, RunOutcome> commit_stage(RunContext& run);

// The new commit id, or the outcome that ended the run.
std::variant<std::string, RunOutcome> run_pipeline(RunContext& run);

}  // namespace qir::kestrum::lite
