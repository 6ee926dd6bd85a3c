#pragma once
// The built-in tool executor: one branch per tool the application implements itself (the
// built-in catalogue and the gateway tool table). File arguments stay inside the allowed
// folders; commands run in a process group of their own with a time limit and an output cap
// and are killed when the turn stops.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qir::shell {
class App;
}

namespace qir::cloud_llm {

struct ToolRun {
    enum class Kind { Done, NotHandled, Failed };
    Kind kind = Kind::Done;
    std::string text;  // Done: the result; Failed: the failure message
};

// Checks the arguments against the tool's schema (the refusal is the result), registers the
// call under the current turn, audits calls that may change something, then runs it.
// NotHandled for a name the application does not implement.
ToolRun execute_tool(shell::App& app, const std::string& tool, const nlohmann::json& arguments, const std::string& origin);
// The branch for one name, without the checks around it.
ToolRun run_builtin_tool(const std::string& tool, const nlohmann::json& arguments, const std::string& origin, shell::App& app);

ToolRun tool_done(std::string text);
ToolRun tool_failed(std::string text);

// The built-in tools whose work belongs to a subsystem above the engines (memory facts,
// plans) run through a handler that subsystem installs at start-up; until then such a tool
// answers that it is not available yet.
using BuiltinHandler = ToolRun (*)(shell::App& app, const nlohmann::json& arguments, const std::string& origin);
// Yes for a handler whose work reads the turn's stop token at every step (a desktop action
// that loops, a wait), so that stopping the turn ends it and reports it as stopped rather than
// as work that may still finish.
enum class HearsStop : bool { No, Yes };
void set_builtin_handler(std::string_view tool, BuiltinHandler handler, HearsStop hears_stop = HearsStop::No);

// The arguments of the memory recall and tool search tools: "query" trimmed (empty when absent
// or not a text); "limit" 8 unless it is a non-negative integer, which is taken as 1 when 0
// and cut to 25.
struct RecallArgs {
    std::string query;
    std::size_t limit = 8;
};
RecallArgs recall_args(const nlohmann::json& arguments);

// The answer of a built-in tool whose subsystem is not part of this build yet.
inline constexpr std::string_view TOOL_NOT_BUILT = "{} is not available yet.";

// ---- qir_run_command ----

inline constexpr std::chrono::seconds COMMAND_LIMIT{120};
inline constexpr std::size_t COMMAND_OUTPUT_MAX = 100'000;  // bytes of output kept
// After the group is killed, output still in the pipe is read for this long at most: a process
// that left the group (setsid, a daemon) may hold the pipe for as long as it lives.
inline constexpr std::chrono::seconds COMMAND_KILL_GRACE{2};

struct CommandOutcome {
    std::string output;        // standard output and error as they came, cut to the cap
    std::optional<int> exit_status;
    bool timed_out = false;
    bool stopped = false;      // the turn was stopped
    bool truncated = false;
};
// Runs `/bin/sh -c command` in `cwd`, in a process group of its own, with empty standard
// input; the whole group is killed at the limit and when the current turn is stopped, and
// the call returns at most COMMAND_KILL_GRACE after that.
CommandOutcome run_shell_command(const std::string& command, const std::string& cwd, std::chrono::milliseconds limit);

// ---- the platform tools ----

// The refusal for a platform API path that could reach past the platform's API: one with a
// scheme, "//", "..", "@", "#", a backslash or a control character.
std::optional<std::string> platform_path_refusal(std::string_view path);

}  // namespace qir::cloud_llm
