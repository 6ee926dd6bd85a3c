#pragma once
// The admin console's back end (admin builds only): the client of the admin service (under the
// account service or at an address of its own) and of the local tool service on loopback, the
// cache table admin_cache that the console reads, the admin sync that fills it, and the
// console's changes, which keep the cache in step without a new sync.
//
// No database lock is ever held across a request; each cache read, change and write of one
// operation happens under one lock.
#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;

namespace qir::shell {
class App;
}

namespace qir::admin {

inline constexpr const char* API_KEY_ENTRY = "admin.api_key";
inline constexpr const char* SYNC_COMPLETE_EVENT = "admin-sync-complete";
inline constexpr const char* NOT_ADMIN_BUILD = "The admin console is only available in admin builds.";

inline constexpr std::chrono::seconds GET_TIME_LIMIT{10};
inline constexpr std::chrono::seconds POST_TIME_LIMIT{30};
inline constexpr std::chrono::seconds DELETE_TIME_LIMIT{10};
inline constexpr std::chrono::seconds LOCAL_TOOL_TIME_LIMIT{30};
inline constexpr std::chrono::seconds CHECK_TIME_LIMIT{3};

// The local tool service's reports that every admin sync caches, in the order they run.
inline constexpr std::array<std::string_view, 30> REPORT_KEYS = {
    "intelligence.executive_dashboard", "intelligence.morning_briefing",  "intelligence.revenue",
    "intelligence.revenue_forecast",    "intelligence.revenue_timeline",  "intelligence.revenue_attribution",
    "intelligence.quotation_pipeline",  "intelligence.product_breakdown", "intelligence.client_health",
    "intelligence.churn_risk",          "intelligence.churn_prediction",  "intelligence.engagement_scores",
    "intelligence.growth_accounting",   "intelligence.billing",           "intelligence.infrastructure",
    "intelligence.ai_operations",       "intelligence.site_health",       "intelligence.security_dashboard",
    "intelligence.smart_alerts",        "intelligence.cost_margins",      "intelligence.benchmarks",
    "intelligence.upsell_opportunities", "intelligence.client_lifecycle", "intelligence.cohort_analysis",
    "intelligence.action_items",        "intelligence.weekly_digest",     "intelligence.anomalies",
    "intelligence.credit_burn",         "intelligence.content_performance", "intelligence.onboarding",
};

// Whether this program was built with the admin console (a build setting, off by default).
bool is_admin_build();

// ---- the two services ----

// The setting "admin_api_url" as stored (an empty one included), else the account service's
// base without its trailing "/" followed by "/api/qir/admin".
std::string api_url(shell::App& app);
// The setting "fastapi_url" as stored, else the loopback default.
std::string local_tool_url(shell::App& app);

// Which of the two services a request goes to. The local tool service listens on a plain
// loopback port that any local program may hold, so it never receives the account's token.
enum class Service { Admin, LocalTool };
// Authorization (the vault's access token; admin service only), then X-API-Key: the vault's
// non-empty "admin.api_key", else a non-empty FASTAPI_API_KEY from the environment.
std::vector<std::pair<std::string, std::string>> auth_headers(Service service);

// `path` begins with "/"; ids inside it are already single segments (`segment_path`).
Result<nlohmann::json> admin_get(shell::App& app, std::string_view path);
Result<nlohmann::json> admin_post(shell::App& app, std::string_view path, const nlohmann::json& body);
// Done on 2xx or 404 (already gone); any other status fails and the caller keeps its cache.
Result<void> admin_delete(shell::App& app, std::string_view path);
// POST <base>/qir/tools/<tool key>/execute.
Result<nlohmann::json> run_local_tool(shell::App& app, std::string_view tool_key, const nlohmann::json& body);

// `before` + the value as one percent-encoded path segment + `after`; refused for an empty
// value or one of only dots.
Result<std::string> segment_path(std::string_view before, std::string_view value, std::string_view after);

// A local tool answer's report: its "data" member (whatever it holds), else its "output"
// member (parsed when it is JSON text), else the whole answer.
nlohmann::json report_payload(const nlohmann::json& answer);

// ---- the cache ----

Result<void> cache_put(sqlite3* conn, const std::string& key, const std::string& json_text);
// Nothing when there is no row or it cannot be read.
std::optional<std::string> cache_get(sqlite3* conn, const std::string& key);
// Every entry of `list` that is an object whose "id" is the text `id` leaves it.
void remove_entries_with_id(nlohmann::json& list, std::string_view id);

// ---- the admin sync and the console ----

// Tools, memories, conversations with their details, the thirty reports and system health
// into the cache; a service that fails is logged and skipped. Fails only on the database.
Result<void> admin_sync(shell::App& app);
// The "admin_sync" time of sync_meta, or nothing before the first completed sync.
Result<std::optional<std::string>> last_admin_sync(shell::App& app);
// The cached value of `key`, or null; fails when the stored text is not JSON.
Result<nlohmann::json> cached(shell::App& app, const std::string& key);
// [{key, data, updated_at}] of every row whose key starts with `prefix` (LIKE rules: ASCII
// letters match without regard to case), in key order; data is null where the text is not JSON.
Result<nlohmann::json> cached_batch(shell::App& app, const std::string& prefix);

Result<void> add_memory(shell::App& app, const std::string& content, const std::string& category);
Result<void> delete_memory(shell::App& app, const std::string& id);
Result<nlohmann::json> search_memories(shell::App& app, const std::string& query);
Result<void> delete_conversation(shell::App& app, const std::string& id);
// The report payload, also cached under "intel:<tool key>".
Result<nlohmann::json> refresh_intelligence(shell::App& app, const std::string& tool_key);
Result<nlohmann::json> execute_tool(shell::App& app, const std::string& name, const nlohmann::json& params);
// True when `url` answers with a status below 500 within 3 s (http and https only).
bool check_service(const std::string& url);

}  // namespace qir::admin
