#pragma once
// Business-pattern mining over the synced business data, once a day.
#include "shell/app_loop.hpp"

#include <chrono>

namespace qir::pattern_mining {

inline constexpr std::chrono::seconds MINING_FIRST_DELAY{300};
inline constexpr std::chrono::seconds MINING_PERIOD{86400};

// One pass: mines business patterns while the setting "pattern_mining_enabled" allows.
void mine_patterns(shell::App& app);

// A first pass after 300 s, then every 86400 s.
rt::Timer spawn_mining_loop(shell::App& app);
// The same timing around another pass.
rt::Timer spawn_mining_loop(shell::App& app, shell::Pass<> pass);

}  // namespace qir::pattern_mining
