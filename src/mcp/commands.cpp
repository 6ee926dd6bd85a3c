// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
// This file has no header of its own: the router declares command_bindings for every folder.
#include "mcp/mcp_commands.hpp"
#include "shell/command_binding.hpp"

namespace qir::mcp {

shell::CommandBindings command_bindings() {
    static constexpr shell::CommandBinding BINDINGS[] = {
        {"mcp_sync_enabled", mcp::mcp_sync_enabled},
        {"mcp_start_server", mcp::mcp_start_server},
        {"mcp_stop_server", mcp::mcp_stop_server},
        {"mcp_get_status", mcp::mcp_get_status},
        {"mcp_health_check", mcp::mcp_health_check},
        {"mcp_runtime_health", mcp::mcp_runtime_health},
        {"mcp_store_credential", mcp::mcp_store_credential},
        {"mcp_check_credentials", mcp::mcp_check_credentials},
        {"mcp_delete_credential", mcp::mcp_delete_credential},
        {"mcp_delete_server_credentials", mcp::mcp_delete_server_credentials},
        {"mcp_copy_credential", mcp::mcp_copy_credential},
        {"mcp_list_tools", mcp::mcp_list_tools},
        {"mcp_download_bundled", mcp::mcp_download_bundled},
        {"mcp_bundled_status", mcp::mcp_bundled_status},
        {"get_product_actions", mcp::get_product_actions},
    };
    return BINDINGS;
}

}  // namespace qir::mcp
