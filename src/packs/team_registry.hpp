#pragma once
// The team registry of signed skill packs on the platform, kept in line in the background.
#include "core/result.hpp"
#include "shell/app_loop.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace qir::team_registry {

inline constexpr std::chrono::seconds SYNC_FIRST_DELAY{90};
inline constexpr std::chrono::seconds SYNC_PERIOD{1800};

// Installs the registry's packs meant for the signed-in user; the installed pack ids.
Result<std::vector<std::string>> sync_team_packs(shell::App& app);

// The team-pack sync loop: a first pass after 90 s, then 1800 s after each pass.
rt::Timer spawn_sync_loop(shell::App& app);
rt::Timer spawn_sync_loop(shell::App& app, shell::Pass<> pass);

}  // namespace qir::team_registry
