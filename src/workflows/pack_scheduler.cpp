#include "workflows/pack_scheduler.hpp"

#include "core/log.hpp"

#include <atomic>

namespace qir::pack_scheduler {

void run_due_schedules(shell::App&) {
    static std::atomic<bool> announced{false};
    if (!announced.exchange(true))
        log::info("qir_desktop_lib::pack_scheduler", "[scheduler] the pack scheduler is not available yet");
}

rt::Timer spawn_scheduler(shell::App& app) { return spawn_scheduler(app, run_due_schedules); }

rt::Timer spawn_scheduler(shell::App& app, Pass pass) {
    return rt::run_every(WAIT_BEFORE_PASS, WAIT_BEFORE_PASS, [&app, pass = std::move(pass)](std::stop_token) { pass(app); });
}

}  // namespace qir::pack_scheduler
