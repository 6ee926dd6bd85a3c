#include "storage/command_pins.hpp"

#include "core/json_depth.hpp"
#include "core/json_member.hpp"
#include "core/json_strict.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>

namespace qir::command_pins {
namespace {

constexpr std::string_view UNREADABLE = "The stored project-command approvals are unreadable.";

// A pin (the map's member) or a command (an element of a pin's "commands"): a repeated member
// there would let a second "sha256" override the one a reviewer saw.
bool is_pin_record(std::span<const json_strict::Level> s) {
    if (s.size() == 2) return s[0].object;
    return s.size() == 4 && s[0].object && s[1].object && s[1].key == "commands" && !s[2].object;
}

Result<Pin> read_pin(const nlohmann::json& value) {
    // Whatever is wrong with a pin, the approvals as a whole are unreadable.
    auto text = [](const nlohmann::json& object, const char* name) -> Result<std::string> {
        if (auto found = json_member::text(object, name)) return std::move(*found);
        return fail(std::string(UNREADABLE));
    };
    if (!value.is_object()) return fail(std::string(UNREADABLE));
    Pin pin;
    pin.sha256 = TRY(text(value, "sha256"));
    pin.approved_at = TRY(text(value, "approved_at"));
    auto commands = value.find("commands");
    if (commands == value.end() || !commands->is_array()) return fail(std::string(UNREADABLE));
    for (const auto& entry : *commands) {
        if (!entry.is_object()) return fail(std::string(UNREADABLE));
        pin.commands.push_back(CommandEntry{TRY(text(entry, "key")), TRY(text(entry, "command"))});
    }
    return pin;
}

}  // namespace

Result<Pins> parse_pins(std::optional<std::string_view> text) {
    if (!text || text->find_first_not_of(" \t\r\n") == std::string_view::npos) return Pins{};
    if (!json_strict::members_unique(*text, is_pin_record)) return fail(std::string(UNREADABLE));
    auto value = json_depth::parse(*text);
    if (!value.is_object()) return fail(std::string(UNREADABLE));
    Pins pins;
    for (const auto& [workspace, pin] : value.items()) pins.emplace(workspace, TRY(read_pin(pin)));
    return pins;
}

std::vector<CommandEntry> sorted_entries(const std::vector<CommandEntry>& entries) {
    std::vector<CommandEntry> sorted = entries;
    std::stable_sort(sorted.begin(), sorted.end(), [](const CommandEntry& a, const CommandEntry& b) { return a.key < b.key; });
    return sorted;
}

bool same_entries(const std::vector<CommandEntry>& a, const std::vector<CommandEntry>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i].key != b[i].key || a[i].command != b[i].command) return false;
    return true;
}

bool pin_differs(const Pins& stored, const std::string& folder, const Pin& pin) {
    auto old = stored.find(folder);
    if (old == stored.end() || old->second.sha256 != pin.sha256) return true;
    auto before = sorted_entries(old->second.commands);
    auto after = sorted_entries(pin.commands);
    return before.size() != after.size() || !same_entries(before, after);
}

}  // namespace qir::command_pins
