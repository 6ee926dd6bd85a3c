#pragma once
// Statistics of the connected sites: the process-wide cache the workspace publication sends
// from, the collector's three flags, and the refresh loop.
#include "core/locked.hpp"
#include "shell/app_loop.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qir::site_stats {

inline constexpr std::chrono::seconds REFRESH_PERIOD{60};

struct CacheEntry {
    std::optional<nlohmann::json> stats;  // none until a collection produced some
    rt::SteadyTime tried_at{};
    rt::SteadyTime stored_at{};
};
// By canonical site domain.
using Cache = std::map<std::string, CacheEntry>;
Locked<Cache>::Guard lock_cache();

// A collection task is running (claimed by the publication with an exchange).
inline std::atomic<bool> COLLECTING{false};
// A publication asked for statistics while a collection ran; the collection consumes it.
inline std::atomic<bool> PUBLISH_AFTER_COLLECT{false};
// A collection was skipped or cut short because collecting is paused.
inline std::atomic<bool> HELD_BACK{false};

// A copy of the domain's cached statistics; none without an entry or before any stats.
std::optional<nlohmann::json> cache_lookup(const std::string& domain);
// Removes every entry and clears the held-back flag.
void clear_cache();
// True while a required security update is pending or a remote job scoped to a site runs.
bool security_update_pending();

// The collector, started for the published domains once the collecting flag is claimed.
// Until it is installed in the application's state, a collection ends at once: the
// collecting flag is cleared, and a publication asked for when one was waiting for it.
struct Collector {
    std::function<void(shell::App& app, std::vector<std::string> domains)> collect;
};
void spawn_collect(shell::App& app, std::vector<std::string> domains);
// How every collection ends: the collecting flag cleared, and a publication asked for when
// one waited for the collection or `changed`.
void finish_collect(shell::App& app, bool changed);

// One pass: when any cached site's statistics are 900 or more seconds old, asks for a
// workspace publish.
void refresh_stale_sites(shell::App& app);

// Every 60 s, the first pass 60 s after the start.
rt::Timer spawn_refresh_loop(shell::App& app);
// The same timing around another pass.
rt::Timer spawn_refresh_loop(shell::App& app, shell::Pass<> pass);

}  // namespace qir::site_stats
