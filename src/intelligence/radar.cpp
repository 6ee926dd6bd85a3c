#include "intelligence/radar.hpp"

#include "storage/settings.hpp"
#include "core/log.hpp"

#include <atomic>

namespace qir::radar {

bool check_due_sources(shell::App& app) {
    if (settings::get_string(app, "radar_enabled") != "true") return false;
    static std::atomic<bool> announced{false};
    if (!announced.exchange(true)) log::info("qir_desktop_lib::radar", "[radar] source checks are not available yet");
    return false;
}

rt::Timer spawn_radar_loop(shell::App& app) { return spawn_radar_loop(app, check_due_sources); }

rt::Timer spawn_radar_loop(shell::App& app, Pass pass) {
    return rt::run_loop(RADAR_FIRST_DELAY, [&app, pass = std::move(pass)](std::stop_token) -> std::optional<rt::Duration> {
        return pass(app) ? rt::Duration(AFTER_EXAMINING) : rt::Duration(WHEN_IDLE);
    });
}

}  // namespace qir::radar
