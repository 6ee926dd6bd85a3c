// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
#include "shell/command_binding.hpp"
#include "workflows/composer.hpp"
#include "workflows/pack_scheduler.hpp"
#include "workflows/recorder.hpp"
#include "workflows/work_receipt.hpp"
#include "workflows/workflow_engine.hpp"

namespace qir::workflows {

shell::CommandBindings command_bindings() {
    static constexpr shell::CommandBinding BINDINGS[] = {
        {"get_run_receipt", work_receipt::get_run_receipt},
        {"run_pack_procedure", workflow_engine::run_pack_procedure},
        {"schedule_pack", pack_scheduler::schedule_pack},
        {"list_pack_schedules", pack_scheduler::list_pack_schedules},
        {"toggle_pack_schedule", pack_scheduler::toggle_pack_schedule},
        {"delete_pack_schedule", pack_scheduler::delete_pack_schedule},
        {"recorder_start", recorder::recorder_start},
        {"recorder_stop", recorder::recorder_stop},
        {"composer_start", composer::composer_start},
        {"composer_add_narration", composer::composer_add_narration},
        {"composer_stop", composer::composer_stop},
        {"composer_generate", composer::composer_generate},
        {"composer_save", composer::composer_save},
        {"verify_run_receipt", work_receipt::verify_run_receipt},
    };
    return BINDINGS;
}

}  // namespace qir::workflows
