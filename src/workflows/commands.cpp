// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
// This file has no header of its own: the router declares command_bindings for every folder.
#include "shell/command_binding.hpp"
#include "workflows/automation_commands.hpp"
#include "workflows/automation_consent.hpp"
#include "workflows/composer.hpp"
#include "workflows/composer_pack.hpp"
#include "workflows/pack_scheduler.hpp"
#include "workflows/recorder.hpp"
#include "workflows/recorder_pack.hpp"
#include "workflows/work_receipt.hpp"
#include "workflows/workflow_engine.hpp"

namespace qir::workflows {

shell::CommandBindings command_bindings() {
    static constexpr shell::CommandBinding BINDINGS[] = {
        {"automation_consent_status", automation_consent::automation_consent_status},
        {"composer_add_narration", composer::composer_add_narration},
        {"composer_generate", composer::composer_generate},
        {"composer_save", composer::composer_save},
        {"composer_start", composer::composer_start},
        {"composer_stop", composer::composer_stop},
        {"create_automation", automation_commands::create_automation},
        {"delete_automation", automation_commands::delete_automation},
        {"delete_custom_automation", automation_commands::delete_custom_automation},
        {"delete_pack_schedule", pack_scheduler::delete_pack_schedule},
        {"get_automation_runs", automation_commands::get_automation_runs},
        {"get_automations", automation_commands::get_automations},
        {"get_custom_automation_path", automation_commands::get_custom_automation_path},
        {"get_run_receipt", work_receipt::get_run_receipt},
        {"list_custom_automations", automation_commands::list_custom_automations},
        {"list_pack_schedules", pack_scheduler::list_pack_schedules},
        {"preview_automation_consent", automation_consent::preview_automation_consent},
        {"recorder_generate_procedure", recorder::recorder_generate_procedure},
        {"recorder_save_as_skill", recorder::recorder_save_as_skill},
        {"recorder_start", recorder::recorder_start},
        {"recorder_stop", recorder::recorder_stop},
        {"run_automation", automation_commands::run_automation},
        {"run_pack_procedure", workflow_engine::run_pack_procedure},
        {"save_automation_with_consent", automation_consent::save_automation_with_consent},
        {"save_custom_automation", automation_commands::save_custom_automation},
        {"schedule_pack", pack_scheduler::schedule_pack},
        {"toggle_automation", automation_commands::toggle_automation},
        {"toggle_pack_schedule", pack_scheduler::toggle_pack_schedule},
        {"update_automation", automation_commands::update_automation},
        {"verify_run_receipt", work_receipt::verify_run_receipt},
    };
    return BINDINGS;
}

}  // namespace qir::workflows
