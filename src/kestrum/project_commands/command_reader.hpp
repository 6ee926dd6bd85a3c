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

namespace qir::kestrum::project_commands {

using command_pins::CommandEntry;
// The one test the application makes before it shows a text to the owner for approval.
using text::is_visible_text;

inline constexpr std::size_t MAX_COMMANDS = 64;
inline constexpr std::size_t MAX_COMMAND_CHARS = 4000;

// The commands in the order they stand in the file, or one message: "line {}: {}" for a
// syntax fault, or a fault of the count, length or visibility of the commands.
Result<std::vector<CommandEntry>> parse_commands(std::string_view text);

// ---- the project file of a workspace ----

// What a workspace's project file gives: its commands, or why there are none to judge.
struct WorkspaceCommands {
    enum class Outcome { Missing, Unreadable, Read };
    Outcome outcome = Outcome::Missing;
    std::filesystem::path folder;             // the resolved workspace folder
    std::string message = {};                 // Unreadable: why
    std::vector<CommandEntry> commands = {};  // Read
};
// Finds and reads ".torvan/project.yml" of the workspace, which must lie inside the File
// Access folders; a refused workspace is the failure.
Result<WorkspaceCommands> read_workspace_commands(std::string_view workspace, const std::vector<std::string>& roots);
// The same for a folder already resolved.
WorkspaceCommands read_folder_commands(const std::filesystem::path& folder);

}  // namespace qir::kestrum::project_commands
