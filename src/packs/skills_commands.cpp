#include "packs/skills_commands.hpp"

#include "packs/skills.hpp"

#include <nlohmann/json.hpp>

namespace qir::skills::commands {

Result<nlohmann::ordered_json> skill_list_packs(shell::App& app, const shell::Args&) {
    auto packs = TRY(list_packs(app));
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& manifest : packs) out.push_back(TRY(manifest_to_value(manifest)));
    return out;
}

}  // namespace qir::skills::commands
