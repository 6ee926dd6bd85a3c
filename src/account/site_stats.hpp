#pragma once
// Statistics of the connected sites, refreshed in the background.
#include "rt/runtime.hpp"

#include <chrono>
#include <functional>

namespace qir::shell {
class App;
}

namespace qir::site_stats {

inline constexpr std::chrono::seconds REFRESH_PERIOD{60};

using Pass = std::function<void(shell::App& app)>;

// One pass: when any cached site's statistics are 900 or more seconds old, asks for a
// workspace publish.
void refresh_stale_sites(shell::App& app);

// Every 60 s, the first pass 60 s after the start.
rt::Timer spawn_refresh_loop(shell::App& app);
// The same timing around another pass.
rt::Timer spawn_refresh_loop(shell::App& app, Pass pass);

}  // namespace qir::site_stats
