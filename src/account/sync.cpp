#include "account/sync.hpp"

#include "core/log.hpp"
#include "shell/app.hpp"
#include "storage/keystore.hpp"

namespace qir::sync {
namespace {

constexpr std::string_view LOG = "qir_desktop_lib::sync";

}  // namespace

std::shared_ptr<SyncModeState> sync_mode_state(shell::App& app) { return app.state().try_get<SyncModeState>(); }

Result<void> full_sync(shell::App&) { return fail("The account data sync is not available yet."); }

void run_background_pass(shell::App&) {
    if (!keystore::get_secret("auth.access_token")) return;  // signed out: nothing to sync
    static std::atomic<bool> announced{false};
    if (!announced.exchange(true)) log::info(LOG, "[sync] the account data sync is not available yet");
}

rt::Timer spawn_background_sync(shell::App& app) { return spawn_background_sync(app, run_background_pass); }

rt::Timer spawn_background_sync(shell::App& app, Pass pass) {
    return rt::run_loop(SYNC_FIRST_DELAY, [&app, pass = std::move(pass)](std::stop_token) -> std::optional<rt::Duration> {
        pass(app);
        auto state = sync_mode_state(app);
        const std::int64_t interval = state ? state->interval_secs.load() : NORMAL_INTERVAL_SECS;
        log::info(LOG, "Next sync in {} seconds", interval);
        return std::chrono::seconds(std::max<std::int64_t>(interval, 1));
    });
}

}  // namespace qir::sync
