#pragma once
// The owner's approvals of a workspace's project commands (pinned by fingerprint), the status
// the Code page shows, and the one preparation every project-command run goes through.
#include "core/result.hpp"
#include "kestrum/project_commands/command_reader.hpp"
#include "kestrum/project_commands/scripts.hpp"
#include "storage/command_pins.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::shell {
class App;
class Args;
}

namespace qir::kestrum::project_commands {

using command_pins::Pin;
using command_pins::Pins;
using command_pins::parse_pins;
using command_pins::pin_differs;
using command_pins::same_entries;
using command_pins::sorted_entries;

// SHA-256 over the commands sorted by key: key, a zero byte, command, a line feed for each.
std::string fingerprint(const std::vector<CommandEntry>& commands);

// How a command differs between the approved set and the file: "added", "removed", "changed".
struct CommandChange {
    std::string key;
    std::string kind;
    std::optional<std::string> before = {};
    std::optional<std::string> after = {};
    bool operator==(const CommandChange&) const = default;
};
// Every key of either list once, in ascending key order; keys whose command is the same give nothing.
std::vector<CommandChange> diff_entries(const std::vector<CommandEntry>& stored, const std::vector<CommandEntry>& current);

// None when the commands may run under the pin, else the sentence to show (`folder` as shown).
std::optional<std::string> refusal_text(const Pin* pin, const Result<std::vector<CommandEntry>>& current, std::string_view folder);

// One command as the Code page shows it, with the guard's refusal when it has one.
struct CommandCheck {
    std::string key;
    std::string command;
    std::optional<std::string> refused = {};
    bool operator==(const CommandCheck&) const = default;
};

// A workspace's commands against the owner's approvals.
struct CommandsState {
    std::string workspace;
    std::string state = "none";  // "none", "unreadable", "unapproved", "approved", "changed"
    std::vector<CommandCheck> commands = {};
    std::optional<std::string> sha256 = {};
    std::optional<std::string> approved_at = {};
    std::vector<CommandChange> changes = {};
    std::optional<std::string> error = {};
    bool operator==(const CommandsState&) const = default;
};
// Fails only with the workspace's refusal. Blocking: reads the project file and package.json files.
Result<CommandsState> check_approval(std::string_view workspace, const std::vector<std::string>& roots, const std::optional<std::string>& pins_text);
// What the device owner is asked; a short form with the fingerprint's first 12 characters
// when the list is longer than 700 characters or cannot be shown.
std::string approval_prompt(std::string_view folder, const std::vector<CommandEntry>& commands, std::string_view sha256);
nlohmann::ordered_json status_json(const CommandsState& state);
// The stored form of the pins: members in their fixed order, workspaces in byte order.
std::string pins_json(const Pins& pins);
// Pins the workspace's current commands after the device owner confirmed them; `sha256` is the
// fingerprint the owner's card showed. Holds the owner-prompt turn from before the prompt until
// the write has ended. Blocking.
Result<CommandsState> approve_commands(shell::App& app, std::string_view workspace, std::string_view sha256);
// The command bodies: the status with the approvals stored at this moment (the check on the
// blocking pool), and the owner's approval; both answer with the status.
Result<nlohmann::ordered_json> project_commands_status(shell::App& app, const shell::Args& args);
Result<nlohmann::ordered_json> approve_project_commands(shell::App& app, const shell::Args& args);

// ---- runs ----

// One project command to run: the main folder as the caller names it, the File Access
// folders and the stored approvals at this moment, the folder to run in (the main folder or
// one of its worktrees) and the command's key.
struct RunRequest {
    std::string workspace;
    std::vector<std::string> roots = {};
    std::optional<std::string> pins_text = {};
    std::filesystem::path run_folder = {};
    std::string key = {};
};

// The exact process a run starts once every check passed.
struct RunSpec {
    std::filesystem::path program;
    std::vector<std::string> args = {};
    std::filesystem::path cwd = {};
    std::string label = {};   // "kestrum_lite_run_command"
    std::string job_id = {};  // "{main folder}#cmd:{key}@{run folder}"
    std::string title = {};   // "project command {key}"
    bool operator==(const RunSpec&) const = default;
};

// Decides on the spot whether the command may run and builds its process; a refusal is one
// sentence for the owner. Blocking: reads files and asks git.
Result<RunSpec> prepare_run(const RunRequest& request);
// The approved text of the command with this key, checked by the guard in the run folder.
Result<std::string> approved_command(const Pin* pin, const std::vector<CommandEntry>& main_commands, std::string_view key,
                                     const std::filesystem::path& run_folder);
// "/bin/sh", "-c" and the text unchanged.
std::vector<std::string> shell_spec(std::string_view command);
bool scripts_differ(const Result<std::vector<ResolvedScript>>& a, const Result<std::vector<ResolvedScript>>& b);
// The worktree's scripts the main folder lacks with the same text, then the main folder's the worktree lacks.
std::vector<std::string> changed_scripts(const std::vector<ResolvedScript>& worktree, const std::vector<ResolvedScript>& main);

}  // namespace qir::kestrum::project_commands
