#pragma once
// The stored webhooks and their delivery log: the rows, their JSON forms, and the changes the
// interface asks for.
#include "integrations/webhooks.hpp"

namespace qir::webhooks {

nlohmann::ordered_json to_json(const Webhook& hook);
nlohmann::ordered_json to_json(const WebhookDelivery& delivery);

// Rows in the column order of the store's two SELECTs.
Result<Webhook> webhook_from_row(const db::Statement& row);
Result<WebhookDelivery> delivery_from_row(const db::Statement& row);
// The caller holds the database lock; a missing row is an error like any other.
Result<Webhook> get_webhook(sqlite3* conn, const std::string& id);
Result<std::vector<Webhook>> webhook_list(shell::App& app);
// The same on a connection the caller holds.
Result<std::vector<Webhook>> webhook_list_in(sqlite3* conn);
Result<Webhook> webhook_create(shell::App& app, const NewWebhook& hook);
Result<void> webhook_update(shell::App& app, const std::string& id, const NewWebhook& hook);
Result<void> webhook_delete(shell::App& app, const std::string& id);
Result<void> webhook_toggle(shell::App& app, const std::string& id);
// Removes the webhook's oldest log rows beyond DELIVERIES_KEPT; the caller holds the database lock.
void trim_deliveries(sqlite3* conn, const std::string& webhook_id);
// A negative limit, or one above DELIVERIES_KEPT, takes the default.
Result<std::vector<WebhookDelivery>> webhook_deliveries(shell::App& app, const std::string& webhook_id,
                                                        std::int32_t limit = DELIVERIES_DEFAULT_LIMIT);

// Absent before the start-up step registered it.
std::shared_ptr<WebhookState> webhook_state(shell::App& app);

}  // namespace qir::webhooks
