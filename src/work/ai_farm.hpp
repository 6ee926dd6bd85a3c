#pragma once
// The engine review panel's proposals and the building of a chosen one: a proposal becomes a
// background task of type "ai_farm" in a registered workspace, whose runner lets the engine
// change files (in a worktree of its own where it can).
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <vector>

namespace qir::shell {
class App;
}

namespace qir::ai_farm {

inline constexpr std::string_view TASK_TYPE = "ai_farm";

struct Proposal {
    std::string id = {};
    std::string title = {};
    std::string rationale = {};
    std::string category = {};
    std::string effort = {};
    std::string risk = {};
    std::vector<std::string> files = {};
    std::uint64_t agreement = 0;
    std::vector<std::string> sources = {};
};

// A proposal as an object with its fields by name (others ignored), or as an array of the
// values in field order (the six required ones, then optionally files, agreement, sources).
// Fails with "missing field `title`", "invalid type: ..." or "invalid length ..."; texts are
// taken as they are.
Result<Proposal> read_proposal(const nlohmann::json& value);
// The nine fields in order.
nlohmann::ordered_json proposal_json(const Proposal& proposal);

// What the coding engine is told to do for the proposal in that folder.
std::string build_instruction(const std::string& workspace, const Proposal& proposal);

// Trimmed, lower-cased text when it is one of `allowed`, else `fallback`.
std::string normalize_choice(std::string_view value, std::span<const std::string_view> allowed, std::string_view fallback);
// Whether a lower-cased word counts toward the merge key (not a stop word).
bool is_title_word(std::string_view word);
// The key under which proposals of like titles merge: the first six significant words.
std::string merge_key(std::string_view title);

// What one panel engine proposed; empty when it failed or gave nothing readable.
struct EngineResult {
    std::string engine = {};
    std::vector<Proposal> proposals = {};
    // The engine answered the empty array the prompt asks for when nothing is worth doing.
    bool found_nothing = false;
};
// The factual survey of the folder that the engines review.
std::string survey(const std::string& folder);
// The review prompt with the focus (blank for none) and the survey.
std::string farm_prompt(std::string_view focus, std::string_view survey_text);
// Engine ids in panel order: hosted providers with a key, then the Claude and Gemini CLIs.
std::vector<std::string> available_panel_engines();
// One engine asked once and its answer read.
EngineResult run_panel_engine(shell::App& app, const std::string& engine, const std::string& prompt);
// Cleans, merges, ranks and numbers the proposals of the results, taken in the order given.
std::vector<Proposal> merge_results(const std::vector<EngineResult>& results);
// The whole review: survey, prompt, engines together, merged and ranked proposals; none when
// no engine proposed anything and one of them said so with an empty array.
Result<std::vector<Proposal>> analyze(shell::App& app, const std::string& workspace, const std::optional<std::string>& focus, bool panel);

// Queues the proposal as a task in a registered workspace folder (the path compared byte for
// byte, hidden entries too); the task's id.
Result<std::string> build(shell::App& app, const std::string& workspace, const Proposal& proposal, const std::optional<std::string>& engine);

}  // namespace qir::ai_farm
