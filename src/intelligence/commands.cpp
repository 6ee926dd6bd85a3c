// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
#include "intelligence/monitoring.hpp"
#include "intelligence/radar.hpp"
#include "shell/command_binding.hpp"

namespace qir::intelligence {

shell::CommandBindings command_bindings() {
    static constexpr shell::CommandBinding BINDINGS[] = {
        {"get_monitor_config", monitoring::get_monitor_config},
        {"save_monitor_config", monitoring::save_monitor_config},
        {"run_monitor_now", monitoring::run_monitor_now},
        {"get_monitor_history", monitoring::get_monitor_history},
        {"radar_list_sources", radar::radar_list_sources},
        {"radar_add_source", radar::radar_add_source},
        {"radar_remove_source", radar::radar_remove_source},
        {"radar_update_source", radar::radar_update_source},
        {"radar_get_alerts", radar::radar_get_alerts},
        {"radar_acknowledge_alert", radar::radar_acknowledge_alert},
        {"radar_get_snapshots", radar::radar_get_snapshots},
        {"radar_check_now", radar::radar_check_now},
    };
    return BINDINGS;
}

}  // namespace qir::intelligence
