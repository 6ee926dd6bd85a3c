#pragma once
// The front-end command router and its table: every command name the interface may call,
// its kind, its folder and its entry.
#include "core/result.hpp"
#include "shell/command_binding.hpp"
#include "shell/ipc.hpp"

#include <span>
#include <string_view>
#include <vector>

namespace qir::app {

enum class CommandKind { Inline, Task };

using shell::CommandBinding;
using shell::CommandBody;
using shell::OrderedBody;
using shell::SortedBody;

// One command of the shared list (commands.json).
struct ListedCommand {
    std::string_view name;
    CommandKind kind;
    int subsystem;
    std::string_view folder;
};

// One folder's bindings, as its commands.cpp exports them.
struct FolderTable {
    std::string_view folder;
    shell::CommandBindings bindings;
};

struct CommandRow {
    std::string_view name;
    CommandKind kind;
    int subsystem;
    std::string_view folder;
    CommandBody body;  // empty while the command is not available yet
    shell::RunsOn runs_on = shell::RunsOn::TaskPool;
};

// Joins the list with the folders' tables. Fails, naming the fault, when a binding names a
// command that is not listed, a name is bound twice, or a binding comes from another folder
// than the one the list gives for it, or an inline command is bound to run on the blocking
// pool (inline bodies run where they are called). Names without a binding are pending.
Result<std::vector<CommandRow>> join_command_table(std::span<const ListedCommand> listed, std::span<const FolderTable> tables);

// The shared list and every folder's table, as built into this program.
std::span<const ListedCommand> listed_commands();
std::span<const FolderTable> folder_tables();

// The whole table, built once; stops the process when the join fails.
std::span<const CommandRow> command_table();
const CommandRow* find_command(std::string_view name);

// Whether a call answers, or hands itself to the runtime, as soon as its entry is entered:
// task commands, names that match nothing or whose body is not built, and the inline commands
// that only read or set state in memory. The bridge delivers these on its I/O threads; other
// inline commands (probes, files, owner prompts, desktop actions) reach the entry on a pool thread.
bool answers_at_once(std::string_view name);

// Hands the call to its command's entry; false (the call released unanswered) when no name matches.
bool dispatch_command(shell::CommandCall call);

}  // namespace qir::app
