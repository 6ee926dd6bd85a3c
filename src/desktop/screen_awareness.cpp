#include "desktop/screen_awareness.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "shell/app.hpp"
#include "storage/settings.hpp"

#include <algorithm>
#include <atomic>


namespace qir::screen_awareness {

std::shared_ptr<ScreenAwarenessState> screen_awareness_state(shell::App& app) {
    return app.state().try_get<ScreenAwarenessState>();
}

void apply_settings(shell::App& app) {
    auto state = screen_awareness_state(app);
    if (!state) return;
    if (settings::get_string(app, "screen_awareness_enabled") == "true") state->lock()->enabled = true;
    if (auto stored = settings::get_string(app, "screen_awareness_interval"))
        if (auto seconds = text::parse_unsigned(*stored))
            state->lock()->interval_secs = std::clamp(*seconds, MIN_INTERVAL_SECS, MAX_INTERVAL_SECS);
}

void analyse_screen(shell::App& app) {
    auto state = screen_awareness_state(app);
    if (!state) return;
    if (!state->lock()->enabled) return;
    static std::atomic<bool> announced{false};
    if (!announced.exchange(true)) log::info("qir_desktop_lib::screen_awareness", "[screen] screen analysis is not available yet");
}

rt::Timer spawn_awareness_loop(shell::App& app) { return spawn_awareness_loop(app, analyse_screen); }

rt::Timer spawn_awareness_loop(shell::App& app, shell::Pass<> pass) {
    return shell::run_loop(app, AWARENESS_FIRST_DELAY, [pass = std::move(pass)](shell::App& app) -> rt::Duration {
        pass(app);
        std::uint64_t interval = DEFAULT_INTERVAL_SECS;
        if (auto state = screen_awareness_state(app)) interval = state->lock()->interval_secs;
        return std::chrono::seconds(std::clamp(interval, MIN_INTERVAL_SECS, MAX_INTERVAL_SECS));
    });
}

}  // namespace qir::screen_awareness
