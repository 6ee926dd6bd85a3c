// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
// This file has no header of its own: the router declares command_bindings for every folder.
#include "shell/command_binding.hpp"
#include "sync/sync_commands.hpp"

namespace qir::sync {

shell::CommandBindings command_bindings() {
    static constexpr shell::CommandBinding BINDINGS[] = {
        {"sync_now", sync_commands::sync_now},
        {"set_sync_mode", sync_commands::set_sync_mode},
        {"sync_product", sync_commands::sync_product},
        {"get_sync_status", sync_commands::get_sync_status},
    };
    return BINDINGS;
}

}  // namespace qir::sync
