#pragma once
// The device owner's approvals of project commands as the setting "kestrum_command_pins"
// stores them: one pin per workspace folder, recording the commands the owner saw and their
// fingerprint. The protected-settings guard and the project commands read them alike.
#include "core/result.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qir::command_pins {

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

// Reads the stored text of the setting "kestrum_command_pins". Absent or blank text is the
// empty map; anything that is not an object of well-formed pins is unreadable.
Result<Pins> parse_pins(std::optional<std::string_view> text);

// A copy sorted by key in byte order; the sort is stable.
std::vector<CommandEntry> sorted_entries(const std::vector<CommandEntry>& entries);
// Every pair at the same position has equal key and command; the caller compares the lengths first.
bool same_entries(const std::vector<CommandEntry>& a, const std::vector<CommandEntry>& b);
// True when the stored map has no pin for the folder, or one whose sha256 differs from the new
// pin's, or whose commands (each list sorted by key) differ in length or in any entry.
bool pin_differs(const Pins& stored, const std::string& folder, const Pin& pin);

}  // namespace qir::command_pins
