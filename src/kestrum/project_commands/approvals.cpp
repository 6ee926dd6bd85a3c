// The owner's approvals of a workspace's project commands (pinned by fingerprint), the
// status the Code page shows, and the one preparation every project-command run goes through.
#include "kestrum/project_commands/approvals.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "core/util.hpp"
#include "kestrum/project_commands/command_reader.hpp"
#include "kestrum/project_commands/db_guard.hpp"
#include "kestrum/project_commands/scripts.hpp"
#include "kestrum/repo/hardened_git.hpp"
#include "kestrum/repo/repo_facts.hpp"
#include "kestrum/repo/workspace_reads.hpp"
#include "mcp/update_hold.hpp"
#include "protection/fs_scope.hpp"
#include "protection/local_auth.hpp"
#include "protection/security_settings.hpp"
#include "protection/settings_guard.hpp"
#include "rt/runtime.hpp"
#include "shell/ipc.hpp"
#include "storage/audit.hpp"
#include "storage/settings.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

namespace qir::kestrum::project_commands {
namespace {

namespace fs = std::filesystem;

constexpr const char* PINS_KEY = "kestrum_command_pins";
constexpr const char* REVIEW = "Review and approve them on the Code page (Project commands) before QIR runs any of them.";
constexpr const char* UNREADABLE_COMMANDS = "Refused: the commands in {}/.torvan/project.yml can't be read ({}). Fix the file, then approve them on the Code page.";
constexpr const char* CHANGED_SINCE = "Refused: the project commands for {} changed since you approved them ({}). {}";
constexpr const char* FINGERPRINT_MOVED = "the approved fingerprint no longer matches";
constexpr const char* NOT_APPROVED_YET = "Refused: the project commands for {} are not approved yet. {}";
constexpr const char* PINS_UNREADABLE_STATE = "The stored approvals could not be read; approve the commands again.";
constexpr const char* PROMPT = "approve these project commands for {}: {}";
constexpr const char* PROMPT_SHORT = "approve the {} project {} listed in QIR for {} (fingerprint {})";
constexpr std::size_t PROMPT_MAX_CHARS = 700;

constexpr const char* NO_PROJECT_FILE = "Not approved: {} has no .torvan/project.yml.";
constexpr const char* CANT_READ = "Not approved: the commands can't be read ({}).";
constexpr const char* NO_COMMANDS = "Not approved: project.yml declares no commands.";
constexpr const char* STALE_CARD = "Not approved: the commands changed since this card was shown. Review them again.";
constexpr const char* NOT_SHOWN = "Not approved: these commands can't be shown in full for you to confirm.";
constexpr const char* OWNER_FAILED = "Not approved: {}";
constexpr const char* MOVED = "Not approved: the approvals changed while you were confirming. Try again.";
constexpr const char* AUDIT_UNWRITTEN = "Not approved: the approval could not be written to the audit log.";
constexpr const char* AUDIT_ACTION = "security_setting";
constexpr const char* AUDIT_DETAIL = "weaken: approve {} project commands for {}, sha256 {} ({})";

constexpr const char* RUN_NO_FILE = "Refused: {} has no .torvan/project.yml.";
constexpr const char* RUN_PINS_UNREADABLE = "Refused: the stored approvals could not be read. {}";
constexpr const char* RUN_FOLDER_UNOPENED = "Refused: {} can't be opened ({}).";
constexpr const char* RUN_NOT_WORKTREE = "Refused: {} is not a git worktree of {}.";
constexpr const char* RUN_WORKTREE_FILE_MISSING = "its .torvan/project.yml is missing";
constexpr const char* RUN_WORKTREE_SET = "Refused: the worktree's project commands are not the approved set, so QIR runs none of them there. {}";
constexpr const char* RUN_SCRIPTS_CHANGED =
    "Refused: the worktree changes what `{}` runs ({}). QIR runs only the package scripts the main folder already has; review the change and run it yourself.";
constexpr const char* RUN_SCRIPTS_UNKNOWN = "the scripts it names";
constexpr const char* RUN_NO_COMMAND = "Refused: {}/.torvan/project.yml has no command `{}`.";
constexpr const char* RUN_LABEL = "kestrum_lite_run_command";
constexpr const char* RUN_JOB_ID = "{}#cmd:{}@{}";
constexpr const char* RUN_TITLE = "project command {}";

const Pin* pin_of(const Pins& pins, const std::string& folder) {
    auto found = pins.find(folder);
    return found == pins.end() ? nullptr : &found->second;
}

}  // namespace

std::string fingerprint(const std::vector<CommandEntry>& commands) {
    std::string bytes;
    for (const auto& entry : sorted_entries(commands)) {
        bytes += entry.key;
        bytes.push_back('\0');
        bytes += entry.command;
        bytes.push_back('\n');
    }
    return util::sha256_hex(bytes);
}

std::vector<CommandChange> diff_entries(const std::vector<CommandEntry>& stored, const std::vector<CommandEntry>& current) {
    std::map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>> by_key;
    for (const auto& entry : stored) by_key[entry.key].first = entry.command;
    for (const auto& entry : current) by_key[entry.key].second = entry.command;
    std::vector<CommandChange> changes;
    for (const auto& [key, sides] : by_key) {
        const auto& [before, after] = sides;
        if (before == after) continue;
        changes.push_back({key, !before ? "added" : !after ? "removed" : "changed", before, after});
    }
    return changes;
}

std::optional<std::string> refusal_text(const Pin* pin, const Result<std::vector<CommandEntry>>& current, std::string_view folder) {
    if (!current) return fmt::format(UNREADABLE_COMMANDS, folder, current.error());
    if (!pin) return fmt::format(NOT_APPROVED_YET, folder, REVIEW);
    auto changes = diff_entries(pin->commands, *current);
    if (!changes.empty()) {
        std::vector<std::string> listed;
        for (const auto& change : changes) listed.push_back(change.key + ": " + change.kind);
        return fmt::format(CHANGED_SINCE, folder, qir::text::join(listed, "; "), REVIEW);
    }
    if (fingerprint(*current) != pin->sha256) return fmt::format(CHANGED_SINCE, folder, FINGERPRINT_MOVED, REVIEW);
    return std::nullopt;
}

Result<CommandsState> check_approval(std::string_view workspace, const std::vector<std::string>& roots, const std::optional<std::string>& pins_text) {
    auto read = read_workspace_commands(workspace, roots);
    if (!read) return fail(read.error());
    CommandsState state;
    state.workspace = repo::display_path(read->folder);
    if (read->outcome == WorkspaceCommands::Outcome::Missing) return state;
    auto pins = parse_pins(pins_text);
    const Pin* pin = pins ? pin_of(*pins, state.workspace) : nullptr;
    if (pin) state.approved_at = pin->approved_at;
    if (read->outcome == WorkspaceCommands::Outcome::Unreadable) {
        state.state = "unreadable";
        state.error = read->message;
        return state;
    }
    if (read->commands.empty()) return state;
    state.sha256 = fingerprint(read->commands);
    for (auto& entry : sorted_entries(read->commands)) {
        auto refused = check_command(entry.command, read->folder);
        state.commands.push_back({entry.key, entry.command, std::move(refused)});
    }
    if (!pins) {
        state.state = "unapproved";
        state.error = PINS_UNREADABLE_STATE;
    } else if (!pin) {
        state.state = "unapproved";
    } else {
        state.changes = diff_entries(pin->commands, read->commands);
        state.state = refusal_text(pin, read->commands, state.workspace) ? "changed" : "approved";
    }
    return state;
}

std::string approval_prompt(std::string_view folder, const std::vector<CommandEntry>& commands, std::string_view sha256) {
    std::vector<std::string> listed;
    for (const auto& entry : sorted_entries(commands)) listed.push_back(entry.key + ": " + entry.command);
    std::string prompt = fmt::format(PROMPT, folder, qir::text::join(listed, "; "));
    if (unicode::char_count(prompt) <= PROMPT_MAX_CHARS && is_visible_text(prompt)) return prompt;
    return fmt::format(PROMPT_SHORT, commands.size(), commands.size() == 1 ? "command" : "commands", folder, sha256.substr(0, 12));
}

nlohmann::ordered_json status_json(const CommandsState& state) {
    auto optional_text = [](const std::optional<std::string>& text) { return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(); };
    nlohmann::ordered_json commands = nlohmann::ordered_json::array();
    for (const auto& check : state.commands)
        commands.push_back({{"key", check.key}, {"command", check.command}, {"refused", optional_text(check.refused)}});
    nlohmann::ordered_json changes = nlohmann::ordered_json::array();
    for (const auto& change : state.changes)
        changes.push_back({{"key", change.key}, {"kind", change.kind}, {"before", optional_text(change.before)}, {"after", optional_text(change.after)}});
    return {{"workspace", state.workspace}, {"state", state.state},         {"commands", commands},
            {"sha256", optional_text(state.sha256)}, {"approved_at", optional_text(state.approved_at)}, {"changes", changes},
            {"error", optional_text(state.error)}};
}

std::string pins_json(const Pins& pins) {
    nlohmann::ordered_json map = nlohmann::ordered_json::object();
    for (const auto& [folder, pin] : pins) {
        nlohmann::ordered_json commands = nlohmann::ordered_json::array();
        for (const auto& entry : pin.commands) commands.push_back({{"key", entry.key}, {"command", entry.command}});
        map[folder] = {{"sha256", pin.sha256}, {"commands", commands}, {"approved_at", pin.approved_at}};
    }
    return map.dump();
}

Result<CommandsState> approve_commands(shell::App& app, std::string_view workspace, std::string_view sha256) {
    if (auto hold = mcp::security_update_hold()) return fail(*hold);
    auto read = read_workspace_commands(workspace, fs_scope::allowed_roots(app));
    if (!read) return fail(read.error());
    const std::string folder = repo::display_path(read->folder);
    if (read->outcome == WorkspaceCommands::Outcome::Missing) return fail(fmt::format(NO_PROJECT_FILE, folder));
    if (read->outcome == WorkspaceCommands::Outcome::Unreadable) return fail(fmt::format(CANT_READ, read->message));
    if (read->commands.empty()) return fail(NO_COMMANDS);
    const std::string print = fingerprint(read->commands);
    if (print != unicode::trim_white_space(sha256)) return fail(STALE_CARD);

    Pin pin{print, sorted_entries(read->commands), rt::now_text()};
    const std::string prompt = approval_prompt(folder, read->commands, print);
    auto audit = [&](std::string_view reason, std::string_view outcome) {
        return audit::record(app, AUDIT_ACTION, PINS_KEY, fmt::format(AUDIT_DETAIL, pin.commands.size(), folder, print, reason), outcome);
    };
    auto refuse = [&](std::string_view reason, std::string message) -> Result<CommandsState> {
        (void)audit(reason, "refused");  // the refusal is returned whether or not the audit log took it
        return fail(std::move(message));
    };
    auto current_state = [&]() -> Result<CommandsState> {
        return check_approval(workspace, fs_scope::allowed_roots(app), settings::get_string(app, PINS_KEY));
    };

    // One owner prompt at a time: this approval's turn lasts from before it reads the stored
    // approvals until its write has ended, so a second approval reads what the first wrote.
    auto turn = local_auth::take_owner_prompt_turn();
    std::optional<std::string> old_text;
    std::string new_text;
    bool weakens = false;
    {
        auto held = security_settings::hold_guard();
        old_text = security_settings::current_value(app, PINS_KEY);
        Pins pins = parse_pins(old_text).value_or(Pins{});
        pins.insert_or_assign(folder, pin);
        new_text = pins_json(pins);
        weakens = security_settings::classify_change(PINS_KEY, old_text, new_text) == security_settings::ChangeDirection::weaken;
    }
    // The same set pinned already: nothing to ask and nothing to write.
    if (!weakens) return current_state();
    if (unicode::char_count(prompt) > PROMPT_MAX_CHARS || !is_visible_text(prompt)) return refuse("prompt text not plain", NOT_SHOWN);

    if (auto verified = local_auth::authenticate(prompt); !verified)
        return refuse("device-owner check failed: " + verified.error(), fmt::format(OWNER_FAILED, verified.error()));
    {
        auto held = security_settings::hold_guard();
        if (security_settings::current_value(app, PINS_KEY) != old_text) return refuse("changed while the prompt was open", MOVED);
        if (!audit("device owner verified", "changed")) return fail(AUDIT_UNWRITTEN);
        if (auto written = security_settings::apply_protected_write(app, PINS_KEY, new_text); !written)
            return refuse("write failed after verification: " + written.error(), written.error());
    }
    return current_state();
}

Result<nlohmann::ordered_json> project_commands_status(shell::App& app, const shell::Args& args) {
    auto workspace = TRY(args.text("workspace"));
    auto roots = fs_scope::allowed_roots(app);
    auto pins = settings::get_string(app, PINS_KEY);
    auto done = rt::on_blocking_pool([workspace, roots, pins] { return check_approval(workspace, roots, pins); });
    if (!done) return fail("the status check did not finish: " + done.error());
    return status_json(TRY(std::move(*done)));
}

Result<nlohmann::ordered_json> approve_project_commands(shell::App& app, const shell::Args& args) {
    auto workspace = TRY(args.text("workspace"));
    auto sha256 = TRY(args.text("sha256"));
    return status_json(TRY(approve_commands(app, workspace, sha256)));
}

// ---- the run preparation ----

std::vector<std::string> shell_spec(std::string_view command) { return {"/bin/sh", "-c", std::string(command)}; }

bool scripts_differ(const Result<std::vector<ResolvedScript>>& a, const Result<std::vector<ResolvedScript>>& b) {
    if (a.has_value() != b.has_value()) return true;
    if (!a) return a.error() != b.error();
    return *a != *b;
}

std::vector<std::string> changed_scripts(const std::vector<ResolvedScript>& worktree, const std::vector<ResolvedScript>& main) {
    std::vector<std::string> out;
    auto missing_from = [](const std::vector<ResolvedScript>& list, const ResolvedScript& script) {
        return std::find(list.begin(), list.end(), script) == list.end();
    };
    for (const auto& script : worktree)
        if (missing_from(main, script)) out.push_back(script.description);
    for (const auto& script : main)
        if (missing_from(worktree, script)) out.push_back(script.description);
    return out;
}

Result<std::string> approved_command(const Pin* pin, const std::vector<CommandEntry>& main_commands, std::string_view key, const fs::path& run_folder) {
    const std::string shown = repo::display_path(run_folder);
    if (auto refused = refusal_text(pin, main_commands, shown)) return fail(*refused);
    auto entry = std::find_if(main_commands.begin(), main_commands.end(), [&](const CommandEntry& e) { return e.key == key; });
    if (entry == main_commands.end()) return fail(fmt::format(RUN_NO_COMMAND, shown, key));
    if (auto refused = check_command(entry->command, run_folder)) return fail(*refused);
    return entry->command;
}

Result<RunSpec> prepare_run(const RunRequest& request) {
    auto read = read_workspace_commands(request.workspace, request.roots);
    if (!read) return fail(read.error());
    const fs::path& main = read->folder;
    const std::string main_shown = repo::display_path(main);
    if (read->outcome == WorkspaceCommands::Outcome::Missing) return fail(fmt::format(RUN_NO_FILE, main_shown));
    Result<std::vector<CommandEntry>> main_commands = read->outcome == WorkspaceCommands::Outcome::Read
                                                          ? Result<std::vector<CommandEntry>>(read->commands)
                                                          : Result<std::vector<CommandEntry>>(fail(read->message));
    auto pins = parse_pins(request.pins_text);
    if (!pins) return fail(fmt::format(RUN_PINS_UNREADABLE, REVIEW));
    const Pin* pin = pin_of(*pins, main_shown);
    if (auto refused = refusal_text(pin, main_commands, main_shown)) return fail(*refused);

    std::error_code error;
    fs::path run_folder = fs::canonical(request.run_folder, error);
    if (error) return fail(fmt::format(RUN_FOLDER_UNOPENED, repo::display_path(request.run_folder), util::os_error_text(error.value())));
    const std::string run_shown = repo::display_path(run_folder);
    if (run_folder != main) {
        fs::path main_root = repo::main_repo_root(main);
        if (!repo::is_repo_or_own_worktree(run_folder, main_root)) return fail(fmt::format(RUN_NOT_WORKTREE, run_shown, main_shown));
        WorkspaceCommands own = read_folder_commands(run_folder);
        Result<std::vector<CommandEntry>> own_commands = own.outcome == WorkspaceCommands::Outcome::Read ? Result<std::vector<CommandEntry>>(own.commands)
                                                         : own.outcome == WorkspaceCommands::Outcome::Missing
                                                             ? Result<std::vector<CommandEntry>>(fail(RUN_WORKTREE_FILE_MISSING))
                                                             : Result<std::vector<CommandEntry>>(fail(own.message));
        if (auto refused = refusal_text(pin, own_commands, run_shown)) return fail(fmt::format(RUN_WORKTREE_SET, *refused));
        if (auto top = repo::check_repo_root(run_folder); !top) return fail(top.error());
        auto entry = std::find_if(main_commands->begin(), main_commands->end(), [&](const CommandEntry& e) { return e.key == request.key; });
        if (entry != main_commands->end()) {
            auto in_main = script_commands(entry->command, main);
            auto in_run = script_commands(entry->command, run_folder);
            if (scripts_differ(in_run, in_main)) {
                std::string named = RUN_SCRIPTS_UNKNOWN;
                if (in_main && in_run) {
                    auto changed = changed_scripts(*in_run, *in_main);
                    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
                    named = qir::text::join(changed, ", ");
                }
                return fail(fmt::format(RUN_SCRIPTS_CHANGED, request.key, named));
            }
        }
    }
    auto command = approved_command(pin, *main_commands, request.key, run_folder);
    if (!command) return fail(command.error());
    auto args = shell_spec(*command);
    return RunSpec{args[0], {args.begin() + 1, args.end()}, run_folder, RUN_LABEL,
                   fmt::format(RUN_JOB_ID, main_shown, request.key, run_shown), fmt::format(RUN_TITLE, request.key)};
}

}  // namespace qir::kestrum::project_commands
