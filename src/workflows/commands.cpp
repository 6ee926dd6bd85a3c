// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
#include "shell/command_binding.hpp"
#include "workflows/automation_commands.hpp"
#include "workflows/automation_consent.hpp"
#include "workflows/work_receipt.hpp"

namespace qir::workflows {

shell::CommandBindings command_bindings() {
    static constexpr shell::CommandBinding BINDINGS[] = {
        {"automation_consent_status", automation_consent::automation_consent_status},
        {"create_automation", automation_commands::create_automation},
        {"delete_automation", automation_commands::delete_automation},
        {"delete_custom_automation", automation_commands::delete_custom_automation},
        {"get_automation_runs", automation_commands::get_automation_runs},
        {"get_automations", automation_commands::get_automations},
        {"get_custom_automation_path", automation_commands::get_custom_automation_path},
        {"get_run_receipt", work_receipt::get_run_receipt},
        {"list_custom_automations", automation_commands::list_custom_automations},
        {"preview_automation_consent", automation_consent::preview_automation_consent},
        {"run_automation", automation_commands::run_automation},
        {"save_automation_with_consent", automation_consent::save_automation_with_consent},
        {"save_custom_automation", automation_commands::save_custom_automation},
        {"toggle_automation", automation_commands::toggle_automation},
        {"update_automation", automation_commands::update_automation},
        {"verify_run_receipt", work_receipt::verify_run_receipt},
    };
    return BINDINGS;
}

}  // namespace qir::workflows
