#include "intelligence/monitoring.hpp"

#include "core/log.hpp"

#include <atomic>

namespace qir::monitoring {

std::optional<std::uint64_t> run_monitor_cycle(shell::App&) {
    static std::atomic<bool> announced{false};
    if (!announced.exchange(true)) log::info("qir_desktop_lib::monitoring", "[monitor] the ad-spend monitor is not available yet");
    return std::nullopt;
}

rt::Duration wait_after(std::optional<std::uint64_t> interval_hours) {
    if (!interval_hours) return IDLE_RECHECK;
    // A century is far beyond any configured interval and keeps the arithmetic in range.
    constexpr std::uint64_t MAX_HOURS = 24 * 365 * 100;
    const auto hours = std::chrono::hours(std::min(*interval_hours, MAX_HOURS));
    return std::max<rt::Duration>(hours, IDLE_RECHECK);
}

rt::Timer spawn_monitor_loop(shell::App& app) { return spawn_monitor_loop(app, run_monitor_cycle); }

rt::Timer spawn_monitor_loop(shell::App& app, Pass pass) {
    return rt::run_loop(MONITOR_FIRST_DELAY, [&app, pass = std::move(pass)](std::stop_token) -> std::optional<rt::Duration> {
        return wait_after(pass(app));
    });
}

}  // namespace qir::monitoring
