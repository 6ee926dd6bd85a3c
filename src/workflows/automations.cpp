#include "workflows/automations.hpp"

#include "shell/app.hpp"
#include "core/log.hpp"

#include <atomic>

namespace qir::automations {

std::shared_ptr<AutomationEngineState> automation_engine_state(shell::App& app) {
    return app.state().try_get<AutomationEngineState>();
}

void queue_events(AutomationEngineState& state, std::vector<AutomationEvent> events) {
    std::lock_guard guard(state.lock);
    for (auto& event : events) state.queue.push_back(std::move(event));
}

void run_scheduler_pass(shell::App&) {
    static std::atomic<bool> announced{false};
    if (!announced.exchange(true))
        log::info("qir_desktop_lib::automations", "[automations] the automation scheduler is not available yet");
}

rt::Timer spawn_scheduler(shell::App& app) { return spawn_scheduler(app, run_scheduler_pass); }

rt::Timer spawn_scheduler(shell::App& app, shell::Pass<> pass) {
    return shell::run_every(app, SCHEDULER_FIRST_DELAY, SCHEDULER_PERIOD, std::move(pass));
}

}  // namespace qir::automations
