#pragma once
// The entries of this folder's commands: each reads its arguments, hands them to its module and
// shapes the reply; commands.cpp binds them.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::integrations {

Result<nlohmann::ordered_json> webhook_list(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> webhook_create(shell::App& app, const shell::Args& args);
Result<nlohmann::json> webhook_update(shell::App& app, const shell::Args& args);
Result<nlohmann::json> webhook_delete(shell::App& app, const shell::Args& args);
Result<nlohmann::json> webhook_toggle(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> webhook_deliveries(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> webhook_events(shell::App& app, const shell::Args& args);
Result<nlohmann::json> webhook_test(shell::App& app, const shell::Args& args);
Result<nlohmann::json> webhook_start_listener(shell::App& app, const shell::Args& args);
Result<nlohmann::json> webhook_stop_listener(shell::App& app, const shell::Args& args);
Result<nlohmann::json> webhook_listener_status(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> google_oauth_connect(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> google_auth_health(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> google_capabilities(shell::App& app, const shell::Args& args);
Result<nlohmann::json> google_granted_services(shell::App& app, const shell::Args& args);
Result<nlohmann::json> google_disconnect(shell::App& app, const shell::Args& args);
Result<nlohmann::json> write_google_credentials(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> microsoft_oauth_connect(shell::App& app, const shell::Args& args);
Result<nlohmann::json> write_microsoft_credentials(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> slack_oauth_connect(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> ableton_status(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> ableton_install_producer_pal(shell::App& app, const shell::Args& args);

}  // namespace qir::integrations
