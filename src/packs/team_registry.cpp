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
    // A failed pass is simply tried again at the next one.
    return spawn_sync_loop(app, [](shell::App& a) { (void)sync_team_packs(a); });
}

rt::Timer spawn_sync_loop(shell::App& app, shell::Pass<> pass) {
    return shell::run_every(app, SYNC_FIRST_DELAY, SYNC_PERIOD, std::move(pass));
}

}  // namespace qir::team_registry
