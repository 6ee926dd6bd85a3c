// The commands of this folder whose bodies are built, bound to their entries. The kind
// (inline or task) and the folder of each name come from the shared list in commands.json.
// This file has no header of its own: the router declares command_bindings for every folder.
#include "integrations/ableton.hpp"
#include "integrations/google_oauth.hpp"
#include "integrations/microsoft_oauth.hpp"
#include "integrations/slack_oauth.hpp"
#include "integrations/webhook_delivery.hpp"
#include "integrations/webhook_inbound.hpp"
#include "integrations/webhook_store.hpp"
#include "integrations/webhooks.hpp"
#include "shell/command_binding.hpp"
#include "shell/ipc.hpp"

#include "integrations/integration_commands.hpp"
#include "shell/command_binding.hpp"

namespace qir::integrations {

shell::CommandBindings command_bindings() {
    static constexpr shell::CommandBinding BINDINGS[] = {
        {"webhook_list", integrations::webhook_list},
        {"webhook_create", integrations::webhook_create},
        {"webhook_update", integrations::webhook_update},
        {"webhook_delete", integrations::webhook_delete},
        {"webhook_toggle", integrations::webhook_toggle},
        {"webhook_deliveries", integrations::webhook_deliveries},
        {"webhook_events", integrations::webhook_events},
        {"webhook_test", integrations::webhook_test},
        {"webhook_start_listener", integrations::webhook_start_listener},
        {"webhook_stop_listener", integrations::webhook_stop_listener},
        {"webhook_listener_status", integrations::webhook_listener_status},
        {"google_oauth_connect", integrations::google_oauth_connect},
        {"google_auth_health", integrations::google_auth_health},
        {"google_capabilities", integrations::google_capabilities},
        {"google_granted_services", integrations::google_granted_services},
        {"google_disconnect", integrations::google_disconnect},
        {"write_google_credentials", integrations::write_google_credentials},
        {"microsoft_oauth_connect", integrations::microsoft_oauth_connect},
        {"write_microsoft_credentials", integrations::write_microsoft_credentials},
        {"slack_oauth_connect", integrations::slack_oauth_connect},
        {"ableton_status", integrations::ableton_status},
        {"ableton_install_producer_pal", integrations::ableton_install_producer_pal},
    };
    return BINDINGS;
}

}  // namespace qir::integrations
