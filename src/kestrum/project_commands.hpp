#pragma once
// The commands a repository's project file declares: its test gates, its local start command
// and the free list under `commands:`. The owner approves exactly the text this reader
// extracts, so it is not the general YAML reader: it understands only the blocks that hold
// commands, refuses every form whose meaning a person could misread (flow collections,
// anchors, aliases, tags, ambiguous plain text, comments inside multi-line values, unusual
// escapes), and refuses a command that holds a character that cannot be shown faithfully.
// Everything else in the file is skipped without being interpreted.
#include "core/result.hpp"
#include "core/text.hpp"
#include "storage/command_pins.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::project_commands {

using command_pins::CommandEntry;
// The one test the application makes before it shows a text to the owner for approval.
using text::is_visible_text;

inline constexpr std::size_t MAX_COMMANDS = 64;
inline constexpr std::size_t MAX_COMMAND_CHARS = 4000;

// The commands in the order they stand in the file, or one message: "line {}: {}" for a
// syntax fault, or a fault of the count, length or visibility of the commands.
Result<std::vector<CommandEntry>> parse_commands(std::string_view text);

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
};

// Decides on the spot whether the command may run and builds its process; a refusal is one
// sentence for the owner. Blocking: reads files and asks git.
Result<RunSpec> prepare_run(const RunRequest& request);

}  // namespace qir::project_commands
