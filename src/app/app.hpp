#pragma once
// The top module: the run function, the start-up step, menus and the run-event handler.
#include "core/result.hpp"
#include "shell/ui.hpp"
#include "storage/keystore.hpp"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qir::shell {
class App;
}
namespace qir::rt {
class Timer;
}

namespace qir::app {

inline constexpr const char* DB_IN_USE_TEXT =
    "QIR's database is in use by another copy of QIR. Close the other copy, then open QIR again.";
inline constexpr const char* SECOND_LAUNCH_LOG = "[single-instance] second launch: focusing the running window";

struct Options {
    bool headless = false;
    int port = 0;
    // Where the vault is kept; none: as the setting says (the keyring by default).
    std::optional<keystore::PasswordStore> password_store;
};

// What set-up tells while it waits for something the user may have to answer (the keyring's
// unlock prompt), and nothing once the wait is over: the page shows it, and a headless run
// prints its Interface line at once so that the page can be opened meanwhile.
struct StartupWaits {
    std::function<void(std::optional<std::string> what)> show;
};
inline constexpr const char* KEYRING_WAIT_TEXT = "Waiting for the system keyring to unlock…";

// Parses "--headless", "--port N" and "--password-store=<basic|secret-service>"; fails on
// anything else. The options are registered as a state object for the start-up step.
Result<Options> parse_options(std::span<char*> args);

// Runs the application until it exits; returns the process status.
int run(int argc, char** argv);

// The start-up step. The second form also hands back the handles of the loops and tasks it
// started, for a host that must stop them again (the application itself never does).
Result<void> setup(shell::App& app);
Result<void> setup(shell::App& app, std::vector<rt::Timer>& started);
// The work that waits for the real database: run by the start-up once it is open, and
// installed as the database's ready hook for a later successful db_retry_unlock.
void on_database_ready(shell::App& app);
void on_second_instance(shell::App& app);
void on_run_event(shell::App& app, shell::RunEvent event);
void show_db_in_use_dialog(shell::App& app);

// The menu bar of the application and the handler of its items.
shell::MenuBar menu_bar();
void on_menu_event(shell::App& app, const std::string& id);

}  // namespace qir::app
