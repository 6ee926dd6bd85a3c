#pragma once
// The four coding-agent command-line tools: their catalogue and their detection status (their
// executables are found as core/program_paths finds programs). Nothing is cached: every call looks
// at the file system and runs the probes again.
#include "core/result.hpp"
#include "shell/checked_script.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell
namespace qir::shim_launch {
class LaunchCommand;
}

namespace qir::cli_manager {

struct KnownCli {
    std::string_view id;
    std::string_view display;
    std::string_view bin;
    std::string_view docs_url;
};

// claude, gemini, codex, copilot: the order of every status list.
const std::vector<KnownCli>& catalog();
// The entry whose id equals the text exactly (case-sensitive, untrimmed).
std::optional<KnownCli> catalog_entry(std::string_view id);

struct CliStatus {
    std::string id;
    std::string display;
    std::string bin;
    bool installed = false;            // exactly when a path was found
    std::optional<std::string> path;   // the executable as found
    std::optional<std::string> version;
    std::string docs_url;
};

// {"id", "display", "bin", "installed", "path", "version", "docs_url"} in that order.
nlohmann::ordered_json status_json(const CliStatus& status);

// A launch of the found executable with `args`, whose PATH is the executable's spawn path
// (its own folder and the usual install folders first); every other variable is inherited.
shim_launch::LaunchCommand cli_command(const std::filesystem::path& executable, const std::vector<std::string>& args);

// The first non-empty line that "<executable> --version" prints on standard output, within
// the probes' time limit.
std::optional<std::string> cli_version(const std::filesystem::path& executable);

CliStatus detect_cli(const KnownCli& entry);
// One status per catalogued tool, in catalogue order; never fails.
std::vector<CliStatus> status_all();
// The status of one catalogued tool, or "unknown CLI: {id}".
Result<CliStatus> status_for(std::string_view id);

// ---- installation and sign-in ----

// The text quoted for a POSIX shell: unchanged when it holds only ASCII letters, digits and
// "._-/", else in single quotes with each single quote written '\''. Only for showing a command
// to the user: nothing this module starts passes through a shell.
std::string shell_quote(std::string_view text);
// Whether Claude Code's "auth --help" describes "claude auth" (within the probes' time limit).
bool claude_has_auth_subcommand(const std::filesystem::path& executable);
// The sign-in command as an argument vector (the executable first), or none for an unknown id.
std::optional<std::vector<std::string>> sign_in_argv(std::string_view id, const std::filesystem::path& executable);
// The same command as the user would type it: the quoted path and its arguments.
std::string shown_command(const std::vector<std::string>& argv);
// The sign-out arguments, or none when the tool has no sign-out command QIR can run.
std::optional<std::vector<std::string>> sign_out_args(std::string_view id, const std::filesystem::path& executable);
// true (credentials found), false (none), none (cannot tell), from the tool's credential files
// and, for Gemini, its environment variables.
std::optional<bool> auth_status_check(std::string_view id);

// The npm package of a tool, installed below "<home>/.npm-global" (a place find_program looks
// in; no root needed).
std::optional<std::string_view> npm_package(std::string_view id);

// The address of Claude Code's published install script and the SHA-256 this build pins for
// it (empty unless the build configuration sets one).
shell::checked_script::Script claude_install_script();
// Installs a tool that is missing: npm below "<home>/.npm-global"; for Claude Code then its
// install script, only when `claude_script` pins a digest and the download matches it.
// {"id", "success", "method", "path", "log", "docs_url", "message"}.
nlohmann::ordered_json install_cli(shell::App& app, const KnownCli& entry, const shell::checked_script::Script& claude_script);
// cli_install {id}: install_cli with claude_install_script().
Result<nlohmann::ordered_json> cli_install(shell::App& app, const shell::Args& args);
// cli_login {id}: opens a terminal running the tool's sign-in command; the command as shown.
Result<nlohmann::ordered_json> cli_login(shell::App& app, const shell::Args& args);
// cli_logout {id}: "Signed out of {display}."
Result<nlohmann::ordered_json> cli_logout(shell::App& app, const shell::Args& args);
// cli_auth_actions {id}: {"id", "canSignIn", "canSignOut", "signInCommand"}.
Result<nlohmann::ordered_json> cli_auth_actions(shell::App& app, const shell::Args& args);
// cli_auth_status {id}: true, false or null.
Result<nlohmann::ordered_json> cli_auth_status(shell::App& app, const shell::Args& args);

// ---- models and account usage ----

// One model choice: {"id", "label", "description", "isDefault", "supportedEfforts",
// "defaultEffort", "availability" ("official"), "advanced" (false), "minCliVersion",
// "updateHint"}; the effort levels are those of the Claude catalogue entry of the same id.
nlohmann::ordered_json model_option(std::string_view id, std::string_view label, std::string_view description, bool is_default);
// The "reasoningEffort" texts of a Codex model's "supportedReasoningEfforts", in order.
std::vector<std::string> codex_effort(const nlohmann::json& model);
// One element of Codex's live model list as a choice, or none when it names no model.
std::optional<nlohmann::ordered_json> codex_model_option(const nlohmann::json& model);
// {"engine", "models", "source", "message", "cliVersion"} for a catalogued tool; the list
// starts with the Automatic choice. "unknown CLI: {id}" for any other id.
Result<nlohmann::ordered_json> discover_models(std::string_view id, const std::filesystem::path& executable);

// The failure sentences of one use of the Codex app server.
struct ExchangeTexts {
    std::string_view start_failed;  // "{}": the system's reason
    std::string_view no_output;
    std::string_view no_input;
    std::string_view input_closed;
    std::string_view late;
};
// After the initialize request, the app server has this long (process clock) to answer the
// second one; the waiting looks at the clock at least this often.
inline constexpr std::chrono::seconds APP_SERVER_LIMIT{8};
inline constexpr std::chrono::milliseconds APP_SERVER_SLICE{500};
// Starts "<codex> app-server --stdio", writes the initialize request and, once it is answered,
// request 2 (`method`, `params`); the answer to request 2 as it came. The app server is
// killed and reaped however the exchange ends.
Result<nlohmann::json> codex_app_server_exchange(const std::filesystem::path& executable, std::string_view method, const nlohmann::json& params,
                                                 const ExchangeTexts& texts);
// {"engine", "available", "source", "message", "windows"} from Codex's rate-limit windows.
Result<nlohmann::ordered_json> codex_usage(const std::filesystem::path& executable);

// cli_models {id}: discover_models for the found tool, on the pool for blocking work.
Result<nlohmann::ordered_json> cli_models(shell::App& app, const shell::Args& args);
// cli_usage {id}: Codex's windows; a fixed explanation for the other tools.
Result<nlohmann::ordered_json> cli_usage(shell::App& app, const shell::Args& args);

// cli_status_all: status_all on the pool for blocking work; [] when that work fails.
Result<nlohmann::ordered_json> cli_status_all(shell::App& app, const shell::Args& args);
// cli_status {id}: status_for.
Result<nlohmann::ordered_json> cli_status(shell::App& app, const shell::Args& args);

}  // namespace qir::cli_manager
