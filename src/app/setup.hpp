#pragma once
// The start-up step: everything that commands and background work rely on, prepared once on
// the main thread when the event loop is ready, strictly in this order. Each step is one call
// into the module that owns it; what a step does is that module's business and is tested there.
#include "core/result.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qir::shell {
class App;
}
namespace qir::rt {
class Timer;
}

namespace qir::app {

// What set-up tells while it waits for something the user may have to answer (the keyring's
// unlock prompt), and nothing once the wait is over: the page shows it, and a headless run
// prints its Interface line at once so that the page can be opened meanwhile.
struct StartupWaits {
    std::function<void(std::optional<std::string> what)> show;
};
inline constexpr const char* KEYRING_WAIT_TEXT = "Waiting for the system keyring to unlock…";

// The start-up step. The second form also hands back the handles of the loops and tasks it
// started, for a host that must stop them again (the application itself never does).
Result<void> setup(shell::App& app);
Result<void> setup(shell::App& app, std::vector<rt::Timer>& started);
// The work that waits for the real database: run by the start-up once it is open, and
// installed as the database's ready hook for a later successful db_retry_unlock.
void on_database_ready(shell::App& app);

inline constexpr const char* DB_IN_USE_TEXT =
    "QIR's database is in use by another copy of QIR. Close the other copy, then open QIR again.";

void show_db_in_use_dialog(shell::App& app);

}  // namespace qir::app
