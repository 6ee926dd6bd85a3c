#include "intelligence/patterns.hpp"

#include "storage/settings.hpp"
#include "core/log.hpp"

#include <atomic>

namespace qir::patterns {

bool sample_and_analyse(shell::App&) {
    static std::atomic<bool> announced{false};
    if (!announced.exchange(true)) log::info("qir_desktop_lib::patterns", "[patterns] app-usage routines are not available yet");
    return false;
}

rt::Timer spawn_pattern_loop(shell::App& app) { return spawn_pattern_loop(app, sample_and_analyse); }

rt::Timer spawn_pattern_loop(shell::App& app, Pass pass) {
    return rt::run_loop(ROUTINES_FIRST_DELAY, [&app, pass = std::move(pass)](std::stop_token) -> std::optional<rt::Duration> {
        if (settings::get_string(app, "screen_awareness_enabled") != "true") return SAMPLE_PERIOD;
        return pass(app) ? rt::Duration(AFTER_ANALYSIS) : rt::Duration(SAMPLE_PERIOD);
    });
}

}  // namespace qir::patterns
