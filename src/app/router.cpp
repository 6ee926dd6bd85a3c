#include "app/router.hpp"

#include "core/log.hpp"
#include "rt/runtime.hpp"
#include "shell/app.hpp"
#include "command_folders.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qir::app {
namespace {

constexpr std::string_view UNEXPECTED_FAILURE = "{} failed because of an unexpected internal error.";

// Inline commands that answer from memory at once (see answers_at_once).
constexpr std::string_view QUICK_INLINE[] = {
    "is_admin_build",      "take_notices",       "log_client_event",   "db_temporary_status",     "app_touch_activity",
    "app_lock_status",     "app_lock_now",       "phone_pairing_state", "phone_pair_dismiss",     "fs_workspace_root",
    "operator_is_active",  "operator_is_halted", "operator_halt",      "operator_resume",         "get_speech_capabilities",
    "outcome_claim_types",
};

constexpr CommandKind inline_kind = CommandKind::Inline;
constexpr CommandKind task_kind = CommandKind::Task;

// Generated from src/commands.json, the list the interface shares.
constexpr ListedCommand LISTED_COMMANDS[] = {
#define QIR_COMMAND(name, kind, subsystem, folder) {#name, kind##_kind, subsystem, #folder},
#include "command_list.inc"
#undef QIR_COMMAND
};

// Every folder that has a commands.cpp (found by the build).
const FolderTable FOLDER_TABLES[] = {
#define QIR_COMMAND_FOLDER(folder) {#folder, ::qir::folder::command_bindings()},
#include "command_folders.inc"
#undef QIR_COMMAND_FOLDER
};

[[noreturn]] void table_fault(const std::string& message) {
    std::fprintf(stderr, "command table: %s\n", message.c_str());
    std::abort();
}

struct Table {
    std::vector<CommandRow> rows;
    std::unordered_map<std::string_view, const CommandRow*> by_name;
    std::unordered_set<std::string_view> quick;  // QUICK_INLINE

    Table() {
        auto joined = join_command_table(LISTED_COMMANDS, folder_tables());
        if (!joined) table_fault(joined.error());
        rows = std::move(*joined);
        for (auto& row : rows) by_name.emplace(row.name, &row);
        for (auto name : QUICK_INLINE) {
            auto row = by_name.find(name);
            if (row == by_name.end() || row->second->kind != CommandKind::Inline)
                table_fault(fmt::format("{} is marked quick but is not an inline command", name));
            quick.insert(name);
        }
    }
};

const Table& table() {
    static const Table instance;
    return instance;
}

void run_entry(const CommandRow& row, shell::CommandCall& call) {
    if (!row.body) {
        // Rejected before any argument is read, so the interface gets a clear answer.
        call.reply->reject(fmt::format("{} is not available yet.", row.name));
        return;
    }
    shell::Args args(call.command, call.payload);
    try {
        if (row.body.sorted) shell::respond(*call.reply, row.body.sorted(*call.app, args));
        else if (row.body.ordered) shell::respond(*call.reply, row.body.ordered(*call.app, args));
        else if (row.body.written) shell::respond(*call.reply, row.body.written(*call.app, args));
        else shell::respond(*call.reply, row.body.record(*call.app, args));
    } catch (const std::exception& e) {
        // A library exception that a body failed to catch still answers the call, in the
        // router's words: the library's message names its internals, so only the log has it.
        log::error(log::APP, "[router] {} failed: {}", row.name, e.what());
        call.reply->reject(fmt::format(fmt::runtime(UNEXPECTED_FAILURE), row.name));
    }
}

}  // namespace

Result<std::vector<CommandRow>> join_command_table(std::span<const ListedCommand> listed, std::span<const FolderTable> tables) {
    struct Bound {
        std::string_view folder;
        CommandBody body;
        shell::RunsOn runs_on;
    };
    std::unordered_map<std::string_view, Bound> bound;
    for (auto& table : tables)
        for (auto& binding : table.bindings)
            if (!bound.emplace(binding.name, Bound{table.folder, binding.body, binding.runs_on}).second)
                return std::unexpected(fmt::format("{} has two entries", binding.name));
    std::vector<CommandRow> rows;
    rows.reserve(listed.size());
    std::unordered_map<std::string_view, bool> seen;
    std::size_t matched = 0;
    for (auto& command : listed) {
        if (!seen.emplace(command.name, true).second) return std::unexpected(fmt::format("{} is listed twice", command.name));
        CommandBody body;
        auto runs_on = shell::RunsOn::TaskPool;
        if (auto it = bound.find(command.name); it != bound.end()) {
            if (it->second.folder != command.folder)
                return std::unexpected(fmt::format("{} is bound in {}/ but listed for {}/", command.name, it->second.folder, command.folder));
            if (command.kind == CommandKind::Inline && it->second.runs_on == shell::RunsOn::BlockingPool)
                return std::unexpected(fmt::format("{} is an inline command but is bound to run on the blocking pool", command.name));
            body = it->second.body;
            runs_on = it->second.runs_on;
            ++matched;
        }
        rows.push_back(CommandRow{command.name, command.kind, command.subsystem, command.folder, body, runs_on});
    }
    if (matched != bound.size())
        for (auto& [name, where] : bound)
            if (!seen.contains(name)) return std::unexpected(fmt::format("{} is bound in {}/ but not listed", name, where.folder));
    return rows;
}

std::span<const ListedCommand> listed_commands() { return LISTED_COMMANDS; }
std::span<const FolderTable> folder_tables() { return FOLDER_TABLES; }

std::span<const CommandRow> command_table() { return table().rows; }

const CommandRow* find_command(std::string_view name) {
    auto& by_name = table().by_name;
    auto it = by_name.find(name);
    return it == by_name.end() ? nullptr : it->second;
}

bool answers_at_once(std::string_view name) {
    const CommandRow* row = find_command(name);
    if (!row || !row->body || row->kind == CommandKind::Task) return true;
    return table().quick.contains(name);
}

bool dispatch_command(shell::CommandCall call) {
    const CommandRow* row = find_command(call.command);
    if (!row) return false;
    if (row->kind == CommandKind::Inline) {
        run_entry(*row, call);
        return true;
    }
    // The task answers past this call, through the App: it holds the App while it runs, and one
    // that would start once its App has begun to end is refused.
    auto run = [row, life = call.app->life(), call = std::move(call)]() mutable {
        auto hold = life->hold();
        if (!hold) return call.reply->reject(shell::APP_CLOSING);
        run_entry(*row, call);
    };
    if (row->runs_on == shell::RunsOn::BlockingPool) rt::spawn_blocking(std::move(run));
    else rt::spawn(std::move(run));
    return true;
}

}  // namespace qir::app
