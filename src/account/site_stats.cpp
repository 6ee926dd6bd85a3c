#include "account/site_stats.hpp"

#include "core/log.hpp"
#include "mcp/update_hold.hpp"
#include "shell/app.hpp"
#include "storage/settings.hpp"
#include "turns/run_scope.hpp"

namespace qir::site_stats {
namespace {

Locked<Cache>& cache() {
    static Locked<Cache> kept;
    return kept;
}

}  // namespace

Locked<Cache>::Guard lock_cache() { return cache().lock(); }

std::optional<nlohmann::json> cache_lookup(const std::string& domain) {
    auto held = lock_cache();
    auto found = held->find(domain);
    if (found == held->end()) return std::nullopt;
    return found->second.stats;
}

void clear_cache() {
    lock_cache()->clear();
    HELD_BACK.store(false);
}

bool security_update_pending() { return mcp::security_update_hold().has_value() || run_scope::running_job_site().has_value(); }

void finish_collect(shell::App& app, bool changed) {
    COLLECTING.store(false);
    if (PUBLISH_AFTER_COLLECT.exchange(false) || changed) settings::request_publication(app);
}

void spawn_collect(shell::App& app, std::vector<std::string> domains) {
    if (auto collector = app.state().try_get<Collector>(); collector && collector->collect) {
        collector->collect(app, std::move(domains));
        return;
    }
    // No collector in this build: the round ends before it began.
    finish_collect(app, false);
}

void refresh_stale_sites(shell::App&) {
    static std::atomic<bool> announced{false};
    if (!announced.exchange(true))
        log::info("qir_desktop_lib::site_stats", "[site_stats] site statistics are not available yet");
}

rt::Timer spawn_refresh_loop(shell::App& app) { return spawn_refresh_loop(app, refresh_stale_sites); }

rt::Timer spawn_refresh_loop(shell::App& app, shell::Pass<> pass) {
    return shell::run_every(app, REFRESH_PERIOD, REFRESH_PERIOD, std::move(pass));
}

}  // namespace qir::site_stats
