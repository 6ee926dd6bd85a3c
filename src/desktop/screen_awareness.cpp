#include "desktop/screen_awareness.hpp"

#include "shell/app.hpp"
#include "core/log.hpp"

#include <algorithm>
#include <atomic>

namespace qir::screen_awareness {

std::shared_ptr<ScreenAwarenessState> screen_awareness_state(shell::App& app) {
    return app.state().try_get<ScreenAwarenessState>();
}

void analyse_screen(shell::App& app) {
    auto state = screen_awareness_state(app);
    if (!state) return;
    {
        std::lock_guard guard(state->lock);
        if (!state->enabled) return;
    }
    static std::atomic<bool> announced{false};
    if (!announced.exchange(true)) log::info("qir_desktop_lib::screen_awareness", "[screen] screen analysis is not available yet");
}

rt::Timer spawn_awareness_loop(shell::App& app) { return spawn_awareness_loop(app, analyse_screen); }

rt::Timer spawn_awareness_loop(shell::App& app, Pass pass) {
    return rt::run_loop(AWARENESS_FIRST_DELAY, [&app, pass = std::move(pass)](std::stop_token) -> std::optional<rt::Duration> {
        pass(app);
        std::uint64_t interval = DEFAULT_INTERVAL_SECS;
        if (auto state = screen_awareness_state(app)) {
            std::lock_guard guard(state->lock);
            interval = state->interval_secs;
        }
        return std::chrono::seconds(std::clamp(interval, MIN_INTERVAL_SECS, MAX_INTERVAL_SECS));
    });
}

}  // namespace qir::screen_awareness
