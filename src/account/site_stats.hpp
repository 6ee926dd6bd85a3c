#pragma once
// Statistics of the connected sites, refreshed in the background.
#include "shell/app_loop.hpp"

#include <chrono>

namespace qir::site_stats {

inline constexpr std::chrono::seconds REFRESH_PERIOD{60};

// One pass: when any cached site's statistics are 900 or more seconds old, asks for a
// workspace publish.
void refresh_stale_sites(shell::App& app);

// Every 60 s, the first pass 60 s after the start.
rt::Timer spawn_refresh_loop(shell::App& app);
// The same timing around another pass.
rt::Timer spawn_refresh_loop(shell::App& app, shell::Pass<> pass);

}  // namespace qir::site_stats
