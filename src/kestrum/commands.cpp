// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
// This file has no header of its own: the router declares command_bindings for every folder.
#include "kestrum/lite/lite_commands.hpp"
#include "kestrum/pipeline/code_view.hpp"
#include "kestrum/pipeline/mcp_server.hpp"
#include "kestrum/preset/preset_commands.hpp"
#include "kestrum/project_commands/approvals.hpp"
#include "kestrum/setup/plan.hpp"
#include "kestrum/setup/status.hpp"
#include "shell/command_binding.hpp"

namespace qir::kestrum {

shell::CommandBindings command_bindings() {
    static constexpr shell::CommandBinding BINDINGS[] = {
        {"kestrum_project_info", pipeline::kestrum_project_info},
        {"kestrum_tickets", pipeline::kestrum_tickets},
        {"kestrum_evidence", pipeline::kestrum_evidence},
        {"kestrum_open_report", pipeline::kestrum_open_report},
        {"project_commands_status", project_commands::project_commands_status},
        {"approve_project_commands", project_commands::approve_project_commands},
        {"kestrum_lite_settings", lite::kestrum_lite_settings},
        {"kestrum_lite_preflight", lite::kestrum_lite_preflight},
        {"kestrum_lite_start", lite::kestrum_lite_start},
        {"kestrum_lite_runs", lite::kestrum_lite_runs},
        {"kestrum_lite_approve_plan", lite::kestrum_lite_approve_plan},
        {"kestrum_lite_reject_plan", lite::kestrum_lite_reject_plan},
        {"kestrum_lite_cancel", lite::kestrum_lite_cancel},
        {"kestrum_lite_push", lite::kestrum_lite_push},
        {"kestrum_lite_open_request", lite::kestrum_lite_open_request},
        {"project_setup_status", setup::project_setup_status},
        {"project_setup_preview", setup::project_setup_preview},
        {"project_setup_save", setup::project_setup_save},
        {"kestrum_presets_list", preset::kestrum_presets_list},
        {"kestrum_preset_preview", preset::kestrum_preset_preview},
        {"kestrum_apply_preset", preset::kestrum_apply_preset},
        {"kestrum_mcp_reconcile", pipeline::kestrum_mcp_reconcile},
    };
    return BINDINGS;
}

}  // namespace qir::kestrum
