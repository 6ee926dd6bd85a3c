#include "integrations/webhooks.hpp"

#include "shell/app.hpp"

namespace qir::webhooks {

std::shared_ptr<WebhookState> webhook_state(shell::App& app) { return app.state().try_get<WebhookState>(); }

}  // namespace qir::webhooks
