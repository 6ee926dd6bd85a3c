#include "app_router.hpp"

#include "rt/runtime.hpp"
#include "shell/log.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qir::app {
namespace {

struct ListedCommand {
    std::string_view name;
    CommandKind kind;
    int subsystem;
};

constexpr std::string_view UNEXPECTED_FAILURE = "{} failed because of an unexpected internal error.";

constexpr CommandKind inline_kind = CommandKind::Inline;
constexpr CommandKind task_kind = CommandKind::Task;

// Generated from src/commands.json, the list the interface shares.
constexpr ListedCommand LISTED_COMMANDS[] = {
#define QIR_COMMAND(name, kind, subsystem) {#name, kind##_kind, subsystem},
#include "command_list.inc"
#undef QIR_COMMAND
};

// Inline commands that answer from memory at once (see answers_at_once).
constexpr std::string_view QUICK_INLINE[] = {
    "is_admin_build",       "take_notices",        "log_client_event",   "speech_start_capture", "speech_stop_capture",
    "db_temporary_status",  "app_touch_activity",  "app_lock_status",    "app_lock_now",         "phone_pairing_state",
    "phone_pair_dismiss",   "fs_workspace_root",   "operator_is_active", "operator_is_halted",   "operator_halt",
    "operator_resume",      "get_speech_capabilities", "outcome_claim_types",
};

[[noreturn]] void table_fault(const std::string& message) {
    std::fprintf(stderr, "command table: %s\n", message.c_str());
    std::abort();
}

struct Table {
    std::vector<CommandRow> rows;
    std::unordered_map<std::string_view, const CommandRow*> by_name;

    Table() {
        std::unordered_map<std::string_view, CommandBody> bodies;
        for (auto& binding : built_commands())
            if (!bodies.emplace(binding.name, binding.body).second) table_fault(fmt::format("{} has two entries", binding.name));
        std::unordered_map<std::string_view, bool> pending;
        for (auto name : pending_commands()) {
            if (bodies.contains(name)) table_fault(fmt::format("{} is both built and pending", name));
            if (!pending.emplace(name, true).second) table_fault(fmt::format("{} is pending twice", name));
        }
        rows.reserve(std::size(LISTED_COMMANDS));
        std::size_t matched_bodies = 0, matched_pending = 0;
        for (auto& listed : LISTED_COMMANDS) {
            auto body = bodies.find(listed.name);
            if (body != bodies.end()) ++matched_bodies;
            else if (pending.contains(listed.name)) ++matched_pending;
            else table_fault(fmt::format("{} has no entry", listed.name));
            rows.push_back(CommandRow{listed.name, listed.kind, listed.subsystem, body != bodies.end() ? body->second : CommandBody{}});
        }
        if (matched_bodies != bodies.size() || matched_pending != pending.size()) table_fault("an entry names a command that is not listed");
        for (auto& row : rows)
            if (!by_name.emplace(row.name, &row).second) table_fault(fmt::format("{} is listed twice", row.name));
        for (auto name : QUICK_INLINE) {
            auto row = by_name.find(name);
            if (row == by_name.end() || row->second->kind != CommandKind::Inline) table_fault(fmt::format("{} is marked quick but is not an inline command", name));
            quick.insert(name);
        }
    }

    std::unordered_set<std::string_view> quick;  // QUICK_INLINE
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
        else shell::respond(*call.reply, row.body.ordered(*call.app, args));
    } catch (const std::exception& e) {
        // A library exception that a body failed to catch still answers the call, in the
        // router's words: the library's message names its internals, so only the log has it.
        log::error(log::APP, "[router] {} failed: {}", row.name, e.what());
        call.reply->reject(fmt::format(fmt::runtime(UNEXPECTED_FAILURE), row.name));
    }
}

}  // namespace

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
    rt::spawn([row, call = std::move(call)]() mutable { run_entry(*row, call); });
    return true;
}

}  // namespace qir::app
