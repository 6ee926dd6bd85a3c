#pragma once
// Rewind: a timeline of workspace snapshots taken in the background.
#include "core/locked.hpp"
#include "shell/app_loop.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qir::rewind {

struct Rewind {
    std::uint64_t snapshot_count = 0;
    std::optional<std::string> previous_snapshot_json;  // the last complete snapshot, compact JSON
};
// Registered at 0 and without a previous snapshot.
struct RewindState : Locked<Rewind> {};

// Absent before the start-up step registered it.
std::shared_ptr<RewindState> rewind_state(shell::App& app);

inline constexpr std::chrono::seconds REWIND_FIRST_DELAY{15};
inline constexpr std::chrono::seconds REWIND_PERIOD{15};

// One pass: takes a workspace snapshot while the setting "rewind_enabled" allows.
void take_snapshot(shell::App& app);

// A first pass after 15 s, then every 15 s.
rt::Timer spawn_rewind_loop(shell::App& app);
// The same timing around another pass.
rt::Timer spawn_rewind_loop(shell::App& app, shell::Pass<> pass);

}  // namespace qir::rewind
