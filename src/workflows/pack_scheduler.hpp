#pragma once
// The pack scheduler: runs the skill-pack procedures whose schedules are due.
#include "rt/runtime.hpp"

#include <chrono>
#include <functional>

namespace qir::shell {
class App;
}

namespace qir::pack_scheduler {

inline constexpr std::chrono::seconds WAIT_BEFORE_PASS{60};

using Pass = std::function<void(shell::App& app)>;

// One pass: runs the pack procedures whose schedules are due.
void run_due_schedules(shell::App& app);

// Waits 60 s before every pass.
rt::Timer spawn_scheduler(shell::App& app);
// The same timing around another pass.
rt::Timer spawn_scheduler(shell::App& app, Pass pass);

}  // namespace qir::pack_scheduler
