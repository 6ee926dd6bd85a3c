// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
// This file has no header of its own: the router declares command_bindings for every folder.
#include "app/core_commands.hpp"
#include "app/settings_commands.hpp"
#include "shell/command_binding.hpp"

namespace qir::app {

shell::CommandBindings command_bindings() {
    static constexpr shell::CommandBinding BINDINGS[] = {
        {"get_setting_value", settings_commands::get_setting_value},
        {"save_setting", settings_commands::save_setting},
        {"load_qir_settings", settings_commands::load_qir_settings},
        {"save_qir_settings", settings_commands::save_qir_settings},
        {"load_workspaces", settings_commands::load_workspaces},
        {"save_workspaces", settings_commands::save_workspaces},
        {"take_notices", core_commands::take_notices},
        {"log_client_event", core_commands::log_client_event},
        {"is_admin_build", core_commands::is_admin_build},
    };
    return BINDINGS;
}

}  // namespace qir::app
