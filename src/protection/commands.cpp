// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
// This file has no header of its own: the router declares command_bindings for every folder.
#include "protection/app_lock.hpp"
#include "protection/fs_scope_commands.hpp"
#include "protection/local_auth.hpp"
#include "protection/redaction.hpp"
#include "protection/security_settings_commands.hpp"
#include "shell/command_binding.hpp"

namespace qir::protection {

shell::CommandBindings command_bindings() {
    static constexpr shell::CommandBinding BINDINGS[] = {
        {"local_auth_available", local_auth::local_auth_available},
        {"local_auth_verify", local_auth::local_auth_verify},
        {"app_touch_activity", app_lock::app_touch_activity},
        {"app_lock_status", app_lock::app_lock_status},
        {"app_lock_now", app_lock::app_lock_now},
        {"app_unlock", app_lock::app_unlock},
        {"change_security_setting", security_settings_commands::change_security_setting},
        {"set_deployer_config", security_settings_commands::set_deployer_config},
        {"get_granted_file_roots", fs_scope_commands::get_granted_file_roots},
        {"set_granted_file_roots", fs_scope_commands::set_granted_file_roots},
        {"fs_workspace_root", fs_scope_commands::fs_workspace_root},
        {"redaction_preview", redaction::redaction_preview},
    };
    return BINDINGS;
}

}  // namespace qir::protection
