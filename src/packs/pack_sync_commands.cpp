#include "packs/pack_sync_commands.hpp"

#include "packs/skills.hpp"
#include "packs/skills_cdn.hpp"
#include "packs/team_registry.hpp"
#include "shell/ipc.hpp"

#include <nlohmann/json.hpp>

namespace qir::pack_sync_commands {

using nlohmann::ordered_json;

Reply skill_sync_cdn(shell::App& app, const shell::Args&) { return ordered_json(TRY(skills::skill_sync_cdn(app))); }

Reply skill_get_install_status(shell::App& app, const shell::Args&) { return skills::skill_get_install_status(app); }

Reply list_team_qirpacks(shell::App& app, const shell::Args&) {
    ordered_json list = ordered_json::array();
    for (const team_registry::TeamPackMeta& meta : TRY(team_registry::list_registry(app)))
        list.push_back(ordered_json{{"id", meta.id},
                                    {"name", meta.name},
                                    {"signer", meta.signer},
                                    {"signed_at", meta.signed_at},
                                    {"required_role", meta.required_role}});
    return list;
}

Reply pull_team_qirpack(shell::App& app, const shell::Args& args) {
    return ordered_json(TRY(team_registry::download_team_pack(app, TRY(args.text("registryId")))));
}

Reply sync_team_qirpacks(shell::App& app, const shell::Args&) { return ordered_json(TRY(team_registry::sync_team_packs(app))); }

Reply publish_qirpack_to_team(shell::App& app, const shell::Args& args) {
    auto pack_id = TRY(args.text("packId"));
    auto role = TRY(args.opt<std::string>("requiredRole"));
    return ordered_json(TRY(team_registry::publish_qirpack_to_team(app, pack_id, std::move(role))));
}

}  // namespace qir::pack_sync_commands
