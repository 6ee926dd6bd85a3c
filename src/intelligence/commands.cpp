// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
#include "intelligence/monitoring.hpp"
#include "shell/command_binding.hpp"

namespace qir::intelligence {

shell::CommandBindings command_bindings() {
    static constexpr shell::CommandBinding BINDINGS[] = {
        {"get_monitor_config", monitoring::get_monitor_config},
        {"save_monitor_config", monitoring::save_monitor_config},
        {"run_monitor_now", monitoring::run_monitor_now},
        {"get_monitor_history", monitoring::get_monitor_history},
    };
    return BINDINGS;
}

}  // namespace qir::intelligence
