#pragma once
// Statistics of the connected sites: the process-wide cache the workspace publication sends
// from, the collector's three flags, and the refresh loop.
#include "core/locked.hpp"
#include "core/result.hpp"
#include "shell/app_loop.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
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

inline constexpr std::chrono::seconds RETRY_AFTER{900};      // a site is asked at most this often
inline constexpr std::chrono::seconds RESTORE_AFTER{3600};   // equal statistics are stored again after this
inline constexpr std::chrono::seconds QUERY_LIMIT{20};       // one site's whole query: connect, handshake, overview
inline constexpr std::int64_t COUNT_CAP = 10'000'000;

// The statistics of a "wp_get_site_overview" answer: pages, posts, drafts, wordpress, bridge
// (each only when the overview supplied it), without updated_at; none when it supplied none.
std::optional<nlohmann::json> build_stats(const nlohmann::json& overview);
// The overview of one site from its enabled "wordpress-site@<domain>" connector (http to an
// https or loopback address only); `stop` abandons the connect and the call.
Result<nlohmann::json> query_site(shell::App& app, const std::string& domain, std::stop_token stop = {});

// One collection round over the published domains, one site after another; ends with
// `finish_collect`. Runs on the caller's thread.
void collect_site_stats(shell::App& app, const std::vector<std::string>& domains);
// Starts a round as a task, once the publication has claimed the collecting flag.
void spawn_collect(shell::App& app, std::vector<std::string> domains);
// How every collection ends: the collecting flag cleared, and a publication asked for when
// one waited for the collection or `changed`.
void finish_collect(shell::App& app, bool changed);

// One pass of the refresh loop: nothing while collecting is paused; a publication asked for
// when a round was held back or when a cached site was last tried 900 or more seconds ago.
void refresh_stale_sites(shell::App& app);

// Every 60 s, the first pass 60 s after the start.
rt::Timer spawn_refresh_loop(shell::App& app);
// The same timing around another pass.
rt::Timer spawn_refresh_loop(shell::App& app, shell::Pass<> pass);

}  // namespace qir::site_stats
