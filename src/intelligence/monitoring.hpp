#pragma once
// The ad-spend monitor's background loop.
#include "shell/app_loop.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace qir::monitoring {

inline constexpr std::chrono::seconds MONITOR_FIRST_DELAY{30};
inline constexpr std::chrono::seconds IDLE_RECHECK{60};

// One wake-up of the loop: when monitoring is enabled and has platforms, runs one cycle and
// answers the configured interval in hours; otherwise answers nothing.
std::optional<std::uint64_t> run_monitor_cycle(shell::App& app);

// The wait after a wake-up: interval_hours x 3600 s after a cycle (never below the idle
// re-check, so an interval of 0 cannot spin), 60 s when nothing ran.
rt::Duration wait_after(std::optional<std::uint64_t> interval_hours);

// A first wake-up after 30 s, then the wait above.
rt::Timer spawn_monitor_loop(shell::App& app);
// The same timing around another pass.
rt::Timer spawn_monitor_loop(shell::App& app, shell::Pass<std::optional<std::uint64_t>> pass);

}  // namespace qir::monitoring
