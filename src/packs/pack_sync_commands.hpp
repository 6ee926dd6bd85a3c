#pragma once
// The commands that bring packs in from the content server and the team registry, and
// publish packs to the team: thin adapters over `skills` and `team_registry`.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

namespace qir::shell {
class App;
class Args;
}

namespace qir::pack_sync_commands {

using Reply = Result<nlohmann::ordered_json>;

Reply skill_sync_cdn(shell::App& app, const shell::Args& args);
Reply skill_get_install_status(shell::App& app, const shell::Args& args);
Reply list_team_qirpacks(shell::App& app, const shell::Args& args);
Reply pull_team_qirpack(shell::App& app, const shell::Args& args);
Reply sync_team_qirpacks(shell::App& app, const shell::Args& args);
Reply publish_qirpack_to_team(shell::App& app, const shell::Args& args);

}  // namespace qir::pack_sync_commands
