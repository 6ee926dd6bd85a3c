#pragma once
// The front-end command router and its table: every command name the interface may call,
// its kind, and its entry.
#include "core/result.hpp"
#include "shell/ipc.hpp"

#include <nlohmann/json_fwd.hpp>

#include <span>
#include <string_view>

namespace qir::app {

enum class CommandKind { Inline, Task };

// A command's body reads its arguments through `args` (the first failure rejects the call)
// and answers with a JSON value or a failure sentence. Values assembled at run time are
// written with their members sorted; records with fixed fields answer an ordered_json,
// which keeps the order of their fields.
using SortedBody = Result<nlohmann::json> (*)(shell::App& app, const shell::Args& args);
using OrderedBody = Result<nlohmann::ordered_json> (*)(shell::App& app, const shell::Args& args);

struct CommandBody {
    constexpr CommandBody() = default;
    constexpr CommandBody(SortedBody body) : sorted(body) {}
    constexpr CommandBody(OrderedBody body) : ordered(body) {}
    explicit constexpr operator bool() const { return sorted || ordered; }

    SortedBody sorted = nullptr;
    OrderedBody ordered = nullptr;
};

struct CommandBinding {
    std::string_view name;
    CommandBody body;
};

struct CommandRow {
    std::string_view name;
    CommandKind kind;
    int subsystem;
    CommandBody body;  // empty while the command is not available yet
};

// The commands whose bodies exist, and those that still answer "<name> is not available yet.".
std::span<const CommandBinding> built_commands();
std::span<const std::string_view> pending_commands();

// The whole table, built once; stops the process if a name lacks an entry or has two.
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
