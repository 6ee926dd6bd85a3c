#pragma once
// Outgoing deliveries of the application's events to the webhooks subscribed to them, each on a
// task of its own and logged, and the test delivery of one hook.
#include "integrations/webhooks.hpp"

namespace qir::webhooks {

// Starts one background delivery per enabled outgoing webhook subscribed to `event` (or to
// "*"); returns without waiting for any network work.
void fire_event(shell::App& app, const std::string& event, const nlohmann::json& payload);
// "Test webhook sent" after a successful delivery; otherwise the last status or error text.
Result<std::string> webhook_test(shell::App& app, const std::string& id);

}  // namespace qir::webhooks
