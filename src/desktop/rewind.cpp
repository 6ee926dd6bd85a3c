#include "desktop/rewind.hpp"

#include "shell/app.hpp"
#include "core/log.hpp"

#include <atomic>

namespace qir::rewind {

std::shared_ptr<RewindState> rewind_state(shell::App& app) { return app.state().try_get<RewindState>(); }

void take_snapshot(shell::App&) {
    static std::atomic<bool> announced{false};
    if (!announced.exchange(true)) log::info("qir_desktop_lib::rewind", "[rewind] workspace snapshots are not available yet");
}

rt::Timer spawn_rewind_loop(shell::App& app) { return spawn_rewind_loop(app, take_snapshot); }

rt::Timer spawn_rewind_loop(shell::App& app, Pass pass) {
    return rt::run_every(REWIND_FIRST_DELAY, REWIND_PERIOD, [&app, pass = std::move(pass)](std::stop_token) { pass(app); });
}

}  // namespace qir::rewind
