#pragma once
// Which engine a message goes to: the hosted ("cloud") engine or the local model. The
// per-message prefixes decide first ("@quick" local, "@cloud" hosted); then the setting
// "llm_routing_mode" ("preferred_only" sends everything to the hosted engine, anything else
// routes by difficulty); without a hosted key everything stays local. Difficulty is read
// from the text alone, by fixed rules, so the same message always routes the same way.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::routing {

enum class Difficulty { Easy, Moderate, Hard };
Difficulty difficulty_of(std::string_view message);
std::string_view difficulty_name(Difficulty difficulty);

enum class Tier { Cloud, Local };
// `preferred_only`: the routing setting asks for the hosted engine every time.
// `local_reachable` false: the local engine cannot answer now, so with a hosted key the
// message goes to the hosted engine (unless "@quick" asks for the local one by name).
Tier tier_of(std::string_view message, bool preferred_only, bool cloud_key, bool local_reachable = true);

// The message without a leading "@quick " or "@cloud ".
std::string_view strip_route_prefix(std::string_view message);

// Front-end commands.
// analyze_request {message}: {tier, difficulty, delegate}; delegate for hard requests. A message
// that would go to the local engine goes to the hosted one when a hosted key is stored and the
// local engine does not answer, as it stays local when no hosted key exists.
Result<nlohmann::ordered_json> analyze_request(shell::App& app, const shell::Args& args);
// classify_message {message}: "cloud" or "local".
Result<nlohmann::json> classify_message(shell::App& app, const shell::Args& args);

}  // namespace qir::routing
