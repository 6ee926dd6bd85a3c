// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
// This file has no header of its own: the router declares command_bindings for every folder.
#include "packs/learned_skills.hpp"
#include "packs/pack_sync_commands.hpp"
#include "packs/skills_commands.hpp"
#include "shell/command_binding.hpp"

namespace qir::packs {

shell::CommandBindings command_bindings() {
    static constexpr shell::CommandBinding BINDINGS[] = {
        {"skill_list_packs", skills_commands::skill_list_packs},
        {"skill_get_pack", skills_commands::skill_get_pack},
        {"skill_load_pack", skills_commands::skill_load_pack},
        {"skill_create_pack", skills_commands::skill_create_pack},
        {"skill_add_procedure", skills_commands::skill_add_procedure},
        {"skill_add_command", skills_commands::skill_add_command},
        {"skill_add_context", skills_commands::skill_add_context},
        {"skill_update_index", skills_commands::skill_update_index},
        {"skill_set_loaded_packs", skills_commands::skill_set_loaded_packs},
        {"skill_get_loaded_packs", skills_commands::skill_get_loaded_packs},
        {"skill_import_pack", skills_commands::skill_import_pack},
        {"skill_export_pack", skills_commands::skill_export_pack},
        {"skill_export_pack_signed", skills_commands::skill_export_pack_signed},
        {"skill_verify_pack_file", skills_commands::skill_verify_pack_file},
        {"skill_delete_pack", skills_commands::skill_delete_pack},
        {"skill_preview_pack", skills_commands::skill_preview_pack},
        {"skill_import_bundle_zip", skills_commands::skill_import_bundle_zip},
        {"skill_import_directory", skills_commands::skill_import_directory},
        {"get_pack_stats", skills_commands::get_pack_stats},
        {"get_pack_history", skills_commands::get_pack_history},
        {"get_recent_pack_runs", skills_commands::get_recent_pack_runs},
        {"get_workforce_summary", skills_commands::get_workforce_summary},
        {"get_packs_needing_attention", skills_commands::get_packs_needing_attention},
        {"list_pack_versions", skills_commands::list_pack_versions},
        {"rollback_pack", skills_commands::rollback_pack},
        {"propose_learned_skill", learned_skills::propose_learned_skill},
        {"save_learned_skill", learned_skills::save_learned_skill},
        {"skill_sync_cdn", pack_sync_commands::skill_sync_cdn},
        {"skill_get_install_status", pack_sync_commands::skill_get_install_status},
        {"list_team_qirpacks", pack_sync_commands::list_team_qirpacks},
        {"pull_team_qirpack", pack_sync_commands::pull_team_qirpack},
        {"sync_team_qirpacks", pack_sync_commands::sync_team_qirpacks},
        {"publish_qirpack_to_team", pack_sync_commands::publish_qirpack_to_team},
    };
    return BINDINGS;
}

}  // namespace qir::packs
