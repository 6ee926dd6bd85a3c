#pragma once
// The bodies of the skill-pack commands: thin adapters over the `skills` module.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

namespace qir::shell {
class App;
class Args;
}

namespace qir::skills::commands {

// The installed packs as skills::list_packs gives them, each manifest with its fields in
// declaration order.
Result<nlohmann::ordered_json> skill_list_packs(shell::App& app, const shell::Args& args);

}  // namespace qir::skills::commands
