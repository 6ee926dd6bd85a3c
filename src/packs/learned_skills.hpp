#pragma once
// A turn whose tool calls all succeeded, kept as a skill: the calls recorded for the
// conversation become a procedure whose steps name the web addresses and quoted texts of the
// user's request by placeholder, with a proposed name and trigger phrase; a proposal the user
// accepts becomes a new pack.
#include "core/result.hpp"
#include "packs/skill_capture.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qir::shell {
class App;
class Args;
}

namespace qir::learned_skills {

// A value found in the request and the name steps use for it ("url", "target", "target2"...).
struct LearnedParameter {
    std::string name;
    std::string value;
};

inline constexpr std::size_t MIN_URL_BYTES = 11;
inline constexpr std::size_t SNIPPET_CHARS = 48;
inline constexpr std::size_t SAVE_ATTEMPTS = 8;
inline constexpr std::string_view DEFAULT_NAME = "QIRPack";
inline constexpr std::string_view DEFAULT_DESCRIPTION = "An QIRPack QIR forged from a successful run.";
inline constexpr std::string_view NAME_COLLISION = "Could not create the QIRPack (name collision)";

// The web addresses, then the quoted texts of the request, each value once.
std::vector<LearnedParameter> find_parameters(std::string_view request);
// The request without its values and quotes, lower-cased; the request's first characters
// when nothing is left.
std::string trigger_phrase(std::string_view request, const std::vector<LearnedParameter>& parameters);
// Each word's first character upper-cased (full mapping), the rest kept.
std::string title_case(std::string_view phrase);
// The step verb of a tool name.
std::string verb_of(std::string_view tool_name);
// Every string inside the value with each parameter value (longest first) replaced by its
// placeholder, then with credentials masked.
nlohmann::json with_placeholders(const nlohmann::json& input, const std::vector<LearnedParameter>& parameters);

// The proposal for the recorded calls, or nothing when they are fewer than two successes or
// any failed. `now_ms` names the procedure.
std::optional<nlohmann::ordered_json> propose(const std::vector<skill_capture::ToolTraceEntry>& trace, std::string_view request,
                                              std::int64_t now_ms);

// The commands. propose_learned_skill replies null when there is nothing to propose;
// save_learned_skill replies the new pack's id.
Result<nlohmann::ordered_json> propose_learned_skill(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> save_learned_skill(shell::App& app, const shell::Args& args);

}  // namespace qir::learned_skills
