#pragma once
// The pack scheduler: runs the skill-pack procedures whose schedules are due.
#include "shell/app_loop.hpp"

#include <chrono>

namespace qir::pack_scheduler {

inline constexpr std::chrono::seconds WAIT_BEFORE_PASS{60};

// One pass: runs the pack procedures whose schedules are due.
void run_due_schedules(shell::App& app);

// Waits 60 s before every pass.
rt::Timer spawn_scheduler(shell::App& app);
// The same timing around another pass.
rt::Timer spawn_scheduler(shell::App& app, shell::Pass<> pass);

}  // namespace qir::pack_scheduler
