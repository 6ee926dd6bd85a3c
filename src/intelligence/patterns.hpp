#pragma once
// App-usage routines: while screen awareness is on, the frontmost application is sampled
// every minute and the samples are analysed for routines from time to time.
#include "shell/app_loop.hpp"

#include <chrono>

namespace qir::patterns {

inline constexpr std::chrono::seconds ROUTINES_FIRST_DELAY{120};
inline constexpr std::chrono::seconds SAMPLE_PERIOD{60};      // also the re-check while switched off
inline constexpr std::chrono::seconds AFTER_ANALYSIS{300};

// One pass while the setting "screen_awareness_enabled" is "true": takes a sample and
// answers whether it also analysed the routines.
bool sample_and_analyse(shell::App& app);

// A first wake-up after 120 s. While "screen_awareness_enabled" is not "true" (or the
// settings cannot be read) it only re-checks every 60 s; while it is, it samples every 60 s,
// and waits 300 s after a pass that analysed routines.
rt::Timer spawn_pattern_loop(shell::App& app);
// The same timing around another pass.
rt::Timer spawn_pattern_loop(shell::App& app, shell::Pass<bool> pass);

}  // namespace qir::patterns
