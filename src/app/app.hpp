#pragma once
// The top module: the run function, the second launch and the run-event handler.
#include "core/result.hpp"
#include "shell/ui.hpp"

#include <string>

namespace qir::shell {
class App;
}

namespace qir::app {

inline constexpr const char* SECOND_LAUNCH_LOG = "[single-instance] second launch: focusing the running window";

// Runs the application until it exits; returns the process status.
int run(int argc, char** argv);

void on_second_instance(shell::App& app);
void on_run_event(shell::App& app, shell::RunEvent event);
void show_db_in_use_dialog(shell::App& app);

}  // namespace qir::app
