// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
// This file has no header of its own: the router declares command_bindings for every folder.
#include "account/account_commands.hpp"
#include "account/admin_commands.hpp"
#include "shell/command_binding.hpp"

namespace qir::account {

shell::CommandBindings command_bindings() {
    static constexpr shell::CommandBinding BINDINGS[] = {
        {"auth_login", account_commands::auth_login},
        {"auth_verify_otp", account_commands::auth_verify_otp},
        {"auth_resend_otp", account_commands::auth_resend_otp},
        {"auth_get_state", account_commands::auth_get_state},
        {"validate_auth", account_commands::validate_auth},
        {"auth_set_base_url", account_commands::auth_set_base_url},
        {"auth_logout", account_commands::auth_logout},
        {"site_connected_list", account_commands::site_connected_list},
        {"site_connected_add", account_commands::site_connected_add},
        {"site_connected_remove", account_commands::site_connected_remove},
        {"site_set_active", account_commands::site_set_active},
        {"site_saved_active", account_commands::site_saved_active},
        {"send_frontend_error", account_commands::send_frontend_error},
        {"send_feedback", account_commands::send_feedback},
        {"admin_set_api_url", admin_commands::admin_set_api_url},
        {"admin_set_api_key", admin_commands::admin_set_api_key},
        {"admin_get_api_url", admin_commands::admin_get_api_url},
        {"admin_check_service", admin_commands::admin_check_service},
        {"admin_sync_now", admin_commands::admin_sync_now},
        {"admin_get_sync_status", admin_commands::admin_get_sync_status},
        {"admin_get_cached", admin_commands::admin_get_cached},
        {"admin_get_cached_batch", admin_commands::admin_get_cached_batch},
        {"admin_refresh_intelligence", admin_commands::admin_refresh_intelligence},
        {"admin_search_memories", admin_commands::admin_search_memories},
        {"admin_add_memory", admin_commands::admin_add_memory},
        {"admin_delete_memory", admin_commands::admin_delete_memory},
        {"admin_delete_conversation", admin_commands::admin_delete_conversation},
        {"admin_execute_tool", admin_commands::admin_execute_tool},
    };
    return BINDINGS;
}

}  // namespace qir::account
