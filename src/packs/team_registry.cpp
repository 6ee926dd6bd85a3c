#include "packs/team_registry.hpp"

#include "core/log.hpp"

#include <atomic>

namespace qir::team_registry {

Result<std::vector<std::string>> sync_team_packs(shell::App&) {
    static std::atomic<bool> announced{false};
    if (!announced.exchange(true)) log::info("qir_desktop_lib::team_registry", "[team] the team-pack sync is not available yet");
    return fail("The team-pack sync is not available yet.");
}

rt::Timer spawn_sync_loop(shell::App& app) {
    return spawn_sync_loop(app, [](shell::App& a) { (void)sync_team_packs(a); });
}

rt::Timer spawn_sync_loop(shell::App& app, Pass pass) {
    return rt::run_every(SYNC_FIRST_DELAY, SYNC_PERIOD, [&app, pass = std::move(pass)](std::stop_token) { pass(app); });
}

}  // namespace qir::team_registry
