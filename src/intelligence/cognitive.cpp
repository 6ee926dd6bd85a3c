#include "intelligence/cognitive.hpp"

#include "core/log.hpp"
#include "shell/app.hpp"

namespace qir::cognitive {

std::shared_ptr<CognitiveStateEngine> cognitive_state_engine(shell::App& app) {
    return app.state().try_get<CognitiveStateEngine>();
}

std::optional<std::string> confident_state(CognitiveStateEngine& engine) {
    auto current = engine.current.lock();
    if (current->confidence > 0.5) return current->state;
    return std::nullopt;
}

std::optional<std::string> confident_state(shell::App& app) {
    auto engine = cognitive_state_engine(app);
    if (!engine) return std::nullopt;
    return confident_state(*engine);
}

void evaluate(shell::App&) {
    static std::atomic<bool> announced{false};
    if (!announced.exchange(true))
        log::info("qir_desktop_lib::cognitive", "[cognitive] the cognitive state engine is not available yet");
}

rt::Timer spawn_cognitive_loop(shell::App& app) { return spawn_cognitive_loop(app, evaluate); }

rt::Timer spawn_cognitive_loop(shell::App& app, shell::Pass<> pass) {
    auto next_tick = std::make_shared<rt::SteadyTime>(rt::clock().steady_now() + COGNITIVE_FIRST_DELAY);
    return shell::run_loop(app, COGNITIVE_FIRST_DELAY, [pass = std::move(pass), next_tick](shell::App& app) -> rt::Duration {
        pass(app);
        const auto now = rt::clock().steady_now();
        do {
            *next_tick += COGNITIVE_TICK;
        } while (*next_tick <= now);
        return std::chrono::duration_cast<rt::Duration>(*next_tick - now);
    });
}

}  // namespace qir::cognitive
