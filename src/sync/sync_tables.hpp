#pragma once
// The platform's sync replies read into rows of the synced account tables.
#include "core/result.hpp"
#include "intelligence/client_data.hpp"
#include "storage/clients.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace qir::sync {

// The slug of the account's lead-capture product: its clients' leads are synced.
inline constexpr std::string_view LEAD_PRODUCT_SLUG = "torvan";
// The slug of the uptime-monitoring product: its critical alerts mean a site is down.
inline constexpr std::string_view UPTIME_PRODUCT_SLUG = "uptime";

struct ActivityEntry {
    std::string id, product, event_type, summary, occurred_at;
};

struct Insight {
    std::string id, category, title, description, product, impact;
    std::optional<std::string> suggested_action;
};

// A lead as the platform sent it; `id` empty when the reply carried none.
using Lead = intelligence::Lead;

// One element of the clients reply; nothing when it cannot be read.
std::optional<clients::ClientRecord> read_client_element(const nlohmann::json& element);
// The "client" member of a summary: a missing id or name gives empty text.
clients::ClientRecord read_summary_client(const nlohmann::json& client);
// The clients reply must be an array; unreadable elements are dropped.
Result<std::vector<clients::ClientRecord>> parse_clients_response(const nlohmann::json& reply);

// The summary reply: "Missing client field" without a "client" member.
Result<intelligence::ClientSummary> parse_summary_response(const nlohmann::json& reply);
std::optional<clients::ProductCatalogItem> read_catalog_item(const nlohmann::json& item);

// Entries lacking a required text are dropped; any other reply gives none.
std::vector<ActivityEntry> parse_activity_response(const nlohmann::json& reply);
// Strict: a missing or mistyped member fails the whole reply.
Result<std::vector<Insight>> parse_insights_response(const nlohmann::json& reply);
// Every element becomes a lead; any other reply gives none. A numeric id is kept as its
// decimal text.
std::vector<Lead> parse_leads_response(const nlohmann::json& reply);

}  // namespace qir::sync
