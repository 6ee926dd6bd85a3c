#pragma once
// Installation, sign-in and sign-out of the coding-agent tools: the commands shown to the user,
// the credential checks, the npm packages and Claude Code's pinned install script.
#include "core/result.hpp"
#include "engines/cli/cli_manager.hpp"
#include "shell/checked_script.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
class Args;
}  // namespace qir::shell

namespace qir::cli_manager {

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

}  // namespace qir::cli_manager
