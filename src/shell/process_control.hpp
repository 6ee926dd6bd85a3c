#pragma once
// Process control for the page and the updater: ending the application with a status, and
// relaunching it (the same executable with the same arguments, after the orderly shutdown),
// which is how a newly installed version starts.
#include <span>

namespace qir::shell {
class App;
}

namespace qir::shell::process_control {

// Recorded once at start: the executable's path (the path, not the open file, so that an
// update renamed over it is what a relaunch starts) and the arguments.
void remember_launch(std::span<char*> args);

// Asks the application to end with `status`; the exit request runs as for any quit.
void request_exit(App& app, int status);
// Asks the application to end and start again with the launch's arguments.
void request_restart(App& app);

// The last step of the run, after everything was saved: replaces the process with a new
// copy when a relaunch was asked for, else ends it with the requested status (0 by default).
[[noreturn]] void finish();

}  // namespace qir::shell::process_control
