#pragma once
// The ad-spend monitor's background loop.
#include "rt/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace qir::shell {
class App;
}

namespace qir::monitoring {

inline constexpr std::chrono::seconds MONITOR_FIRST_DELAY{30};
inline constexpr std::chrono::seconds IDLE_RECHECK{60};

// One wake-up of the loop: when monitoring is enabled and has platforms, runs one cycle and
// answers the configured interval in hours; otherwise answers nothing.
using Pass = std::function<std::optional<std::uint64_t>(shell::App& app)>;
std::optional<std::uint64_t> run_monitor_cycle(shell::App& app);

// The wait after a wake-up: interval_hours x 3600 s after a cycle (never below the idle
// re-check, so an interval of 0 cannot spin), 60 s when nothing ran.
rt::Duration wait_after(std::optional<std::uint64_t> interval_hours);

// A first wake-up after 30 s, then the wait above.
rt::Timer spawn_monitor_loop(shell::App& app);
// The same timing around another pass.
rt::Timer spawn_monitor_loop(shell::App& app, Pass pass);

}  // namespace qir::monitoring
