#pragma once
// The engine review panel's proposals and the building of a chosen one: a proposal becomes a
// background task of type "ai_farm" in a registered workspace, whose runner lets the engine
// change files (in a worktree of its own where it can).
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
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

// Queues the proposal as a task in a registered workspace folder (the path compared byte for
// byte, hidden entries too); the task's id.
Result<std::string> build(shell::App& app, const std::string& workspace, const Proposal& proposal, const std::optional<std::string>& engine);

}  // namespace qir::ai_farm
