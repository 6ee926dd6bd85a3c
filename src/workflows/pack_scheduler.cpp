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

rt::Timer spawn_scheduler(shell::App& app, shell::Pass<> pass) {
    return shell::run_every(app, WAIT_BEFORE_PASS, WAIT_BEFORE_PASS, std::move(pass));
}

}  // namespace qir::pack_scheduler
