// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
// This file has no header of its own: the router declares command_bindings for every folder.
#include "intelligence/cognitive.hpp"
#include "intelligence/documents.hpp"
#include "intelligence/intelligence.hpp"
#include "intelligence/monitoring.hpp"
#include "intelligence/pattern_mining.hpp"
#include "intelligence/patterns.hpp"
#include "intelligence/radar.hpp"
#include "intelligence/radar_store.hpp"
#include "intelligence/relationships.hpp"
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
        {"get_interaction_stats", pattern_mining::get_interaction_stats},
        {"get_business_patterns", pattern_mining::get_business_patterns},
        {"dismiss_pattern", pattern_mining::dismiss_pattern},
        {"run_pattern_analysis_cmd", pattern_mining::run_pattern_analysis_cmd},
        {"get_clients", intelligence::get_clients},
        {"get_client_summary", intelligence::get_client_summary},
        {"get_activity_feed", intelligence::get_activity_feed},
        {"get_insights", intelligence::get_insights},
        {"get_product_report", intelligence::get_product_report},
        {"compare_clients", intelligence::compare_clients},
        {"set_active_client", intelligence::set_active_client},
        {"get_leads", intelligence::get_leads},
        {"create_lead", intelligence::create_lead},
        {"update_lead_status", intelligence::update_lead_status},
        {"generate_document", documents::generate_document},
        {"detect_apps", documents::detect_apps},
        {"open_in_app", documents::open_in_app},
        {"get_relationship_health", relationships::get_relationship_health},
        {"get_decaying_contacts", relationships::get_decaying_contacts},
        {"log_contact_interaction", relationships::log_contact_interaction},
        {"get_contact_history", relationships::get_contact_history},
        {"run_relationship_check", relationships::run_relationship_check},
        {"cognitive_key_event", cognitive::cognitive_key_event},
        {"cognitive_set_enabled", cognitive::cognitive_set_enabled},
        {"get_cognitive_state", cognitive::get_cognitive_state},
        {"get_cognitive_history", cognitive::get_cognitive_history},
        {"patterns_get_detected", patterns::patterns_get_detected},
        {"patterns_dismiss", patterns::patterns_dismiss},
        {"patterns_run_analysis", patterns::patterns_run_analysis},
    };
    return BINDINGS;
}

}  // namespace qir::intelligence
