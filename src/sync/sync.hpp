#pragma once
// The background sync of the account's business data.
#include "core/locked.hpp"
#include "core/result.hpp"
#include "shell/app_loop.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace qir::sync {

inline constexpr std::int64_t NORMAL_INTERVAL_SECS = 900;
inline constexpr std::int64_t ACTIVE_INTERVAL_SECS = 120;
inline constexpr std::chrono::seconds SYNC_FIRST_DELAY{5};

// The wait between two background syncs; registered with 900 whatever mode the last run used.
struct SyncModeState {
    std::atomic<std::int64_t> interval_secs{NORMAL_INTERVAL_SECS};
};

// Absent before the start-up step registered it.
std::shared_ptr<SyncModeState> sync_mode_state(shell::App& app);

// One full sync of the account's data from the account service.
Result<void> full_sync(shell::App& app);
// The single-client steps of a run, also used by the targeted product sync.
Result<void> sync_client_summary(shell::App& app, const std::string& client_id);
// An empty id means the account's global insights.
Result<void> sync_insights(shell::App& app, const std::string& client_id);
Result<void> sync_product_report(shell::App& app, const std::string& client_id, const std::string& product);
// Removes cached clients absent from a non-empty list of server ids, with their rows; the
// caller holds the database lock.
Result<std::vector<std::string>> prune_client_rows(sqlite3* conn, const std::vector<std::string>& server_ids);

// What earlier runs already announced, so an unchanged lead or alert is not announced again
// on every run nor after a restart: keys of the form "<client id>\x1f<lead id>" and
// "<client id>\x1f<severity>\x1f<product>\x1f<message>\x1f<timestamp>", kept as JSON lists
// under these sync_meta keys and read back on the first run of a process.
// Locked before the database, never the reverse.
inline constexpr std::string_view ANNOUNCED_LEADS_KEY = "announced_leads";
inline constexpr std::string_view ANNOUNCED_ALERTS_KEY = "announced_alerts";
struct Announced {
    std::set<std::string> leads;
    std::set<std::string> alerts;
    bool loaded = false;  // read from the database
};
struct AnnouncedState : Locked<Announced> {};

// ---- what the interface drives ----

// Only "active", written exactly so, selects the short interval; any other text the normal one.
// Takes effect after the wait in progress.
void set_sync_mode(shell::App& app, std::string_view mode);
// One client's product report, then its summary, each failure only logged; "product-updated"
// is announced for the requested slug and id whatever the two steps gave.
void sync_product(shell::App& app, const std::string& client_id, const std::string& product);
// When the last full sync ended; nothing before the first (or after signing out).
Result<std::optional<std::string>> last_full_sync(shell::App& app);

// One pass: a full sync from the account service when the vault holds an access token.
void run_background_pass(shell::App& app);

// A first pass after 5 s; after each pass the interval of SyncModeState is read afresh
// (900 s when the state is missing), so a mode change takes effect after the current wait.
rt::Timer spawn_background_sync(shell::App& app);
// The same timing around another pass.
rt::Timer spawn_background_sync(shell::App& app, shell::Pass<> pass);

}  // namespace qir::sync
