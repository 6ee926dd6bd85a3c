#pragma once
// Screen awareness: while the user has it on, a vision model looks at the screen at a fixed
// interval and keeps the ten most recent analyses.
#include "core/locked.hpp"
#include "shell/app_loop.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace qir::screen_awareness {

struct ScreenContext {
    std::string timestamp;
    std::string app_name;
    std::string window_title;
    std::string activity;
    bool stuck = false;
    std::string suggestion;
};

inline constexpr std::uint64_t DEFAULT_INTERVAL_SECS = 15;
inline constexpr std::uint64_t MIN_INTERVAL_SECS = 5;
inline constexpr std::uint64_t MAX_INTERVAL_SECS = 60;
inline constexpr std::size_t MAX_CONTEXTS = 10;

struct ScreenAwareness {
    bool enabled = false;
    std::uint64_t interval_secs = DEFAULT_INTERVAL_SECS;
    std::deque<ScreenContext> contexts;  // oldest first, at most 10
};
// Registered disabled with an interval of 15 s; the start-up step then applies the settings.
struct ScreenAwarenessState : Locked<ScreenAwareness> {};

// Absent before the start-up step registered it.
std::shared_ptr<ScreenAwarenessState> screen_awareness_state(shell::App& app);

// The start-up reading of the settings into the registered state: "screen_awareness_enabled"
// "true" turns it on; "screen_awareness_interval" (whole seconds, optional "+") is clamped to
// 5 ... 60; anything else leaves the defaults.
void apply_settings(shell::App& app);

inline constexpr std::chrono::seconds AWARENESS_FIRST_DELAY{5};

// One cycle: analyses the screen while screen awareness is enabled.
void analyse_screen(shell::App& app);

// A first cycle after 5 s; after each cycle the state's interval is read afresh (clamped to
// 5 ... 60 s; 15 s when the state is missing).
rt::Timer spawn_awareness_loop(shell::App& app);
// The same timing around another pass.
rt::Timer spawn_awareness_loop(shell::App& app, shell::Pass<> pass);

}  // namespace qir::screen_awareness
