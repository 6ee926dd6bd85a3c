#include "account/site_stats.hpp"

#include "core/log.hpp"

#include <atomic>

namespace qir::site_stats {

void refresh_stale_sites(shell::App&) {
    static std::atomic<bool> announced{false};
    if (!announced.exchange(true))
        log::info("qir_desktop_lib::site_stats", "[site_stats] site statistics are not available yet");
}

rt::Timer spawn_refresh_loop(shell::App& app) { return spawn_refresh_loop(app, refresh_stale_sites); }

rt::Timer spawn_refresh_loop(shell::App& app, Pass pass) {
    return rt::run_every(REFRESH_PERIOD, REFRESH_PERIOD, [&app, pass = std::move(pass)](std::stop_token) { pass(app); });
}

}  // namespace qir::site_stats
