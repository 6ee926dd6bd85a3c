#pragma once
// The radar: watched outside sources (sites, feeds, repositories) checked in the background.
#include "shell/app_loop.hpp"

#include <chrono>

namespace qir::radar {

inline constexpr std::chrono::seconds RADAR_FIRST_DELAY{120};
inline constexpr std::chrono::seconds AFTER_EXAMINING{900};
inline constexpr std::chrono::seconds WHEN_IDLE{300};

// One pass: checks the sources whose interval has passed and answers whether it examined
// them (false when "radar_enabled" is not "true" or another pass is already running).
bool check_due_sources(shell::App& app);

// A first pass after 120 s; then 900 s after a pass that examined the sources, 300 s otherwise.
rt::Timer spawn_radar_loop(shell::App& app);
// The same timing around another pass.
rt::Timer spawn_radar_loop(shell::App& app, shell::Pass<bool> pass);

}  // namespace qir::radar
