#pragma once
// The shell's own operations that the page calls through the bridge (POST /shell/<name>):
// application and OS information, dialogs, the path picker's folder listing, notifications,
// opening addresses and files, exit and relaunch. Only the operations that the interface's
// capability grants run; the shell's other operations (settings store, global shortcuts,
// logging, updater) are refused by name, and any other name is unknown.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <string>

namespace qir::shell {

class App;

// What app.info answers; registered as a state object by the run function.
struct ShellIdentity {
    std::string name;
    std::string version;
    std::string identifier;
};

// The answer of one operation: the HTTP status (200, 400, 403 or 404) and the JSON text of
// the body (the value, or a sentence as a JSON string).
using ShellDone = std::function<void(int status, std::string json_text)>;

// Runs `operation` with its argument object; `done` is called exactly once, possibly later
// and on another thread (dialogs answer when the user closes them).
void call_shell_operation(App& app, const std::string& operation, const nlohmann::json& args, ShellDone done);

}  // namespace qir::shell
