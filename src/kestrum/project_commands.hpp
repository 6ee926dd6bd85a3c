#pragma once
// Project commands: the shell commands a repository's project file declares, the pins that
// record the device owner's approval of them, and the one test of whether a text can be
// shown faithfully to the owner before they approve it.
#include "core/result.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::project_commands {

// One project command: where it stands in the project file ("commands.test",
// "environment.test_commands[0]", ...) and its text.
struct CommandEntry {
    std::string key;
    std::string command;
    bool operator==(const CommandEntry&) const = default;
};

// The owner's approval of one workspace's command set. Two pins of a workspace differ when
// their sha256 texts or their command lists differ; approved_at never counts.
struct Pin {
    std::string sha256;
    std::vector<CommandEntry> commands;  // sorted by key
    std::string approved_at;             // RFC 3339, UTC
};

// The stored pins, by the workspace folder's path text (ascending byte order).
using Pins = std::map<std::string, Pin>;

// True when no character of the text could hide from or mislead a reader: no control
// character (tab and line feed included; C0, DEL, C1), no invisible or format character
// (soft hyphen, zero-width and bidirectional controls, the word-joiner block, byte-order
// mark, variation selectors, Hangul fillers, tag characters) and no unusual space. The plain
// space is visible; the empty text is visible; text that is not UTF-8 is not.
bool is_visible_text(std::string_view text);

// Reads the stored text of the setting "kestrum_command_pins". Absent or blank text is the
// empty map; anything that is not an object of well-formed pins is unreadable.
Result<Pins> parse_pins(std::optional<std::string_view> text);

}  // namespace qir::project_commands
