#include "kestrum/project_commands.hpp"

#include "core/json_depth.hpp"
#include "core/json_member.hpp"
#include "core/json_strict.hpp"
#include "core/unicode.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace qir::project_commands {
namespace {

constexpr std::string_view UNREADABLE = "The stored project-command approvals are unreadable.";

bool is_hidden(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case 0x00AD: case 0x034F: case 0x061C: case 0x115F: case 0x1160:
        case 0x17B4: case 0x17B5: case 0x3164: case 0xFEFF: case 0xFFA0:
        // White space other than the plain space (line and paragraph separators are in a range below).
        case 0x00A0: case 0x1680: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            break;
    }
    struct Range {
        char32_t first, last;
    };
    static constexpr Range RANGES[] = {
        {0x180B, 0x180F}, {0x2000, 0x200A}, {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x206F},
        {0xFE00, 0xFE0F}, {0xFFF0, 0xFFFB}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    };
    for (const Range& r : RANGES)
        if (c >= r.first && c <= r.last) return true;
    return false;
}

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

bool is_visible_text(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        auto c = unicode::next_code_point(text, at);
        if (!c || is_hidden(*c)) return false;
    }
    return true;
}

Result<Pins> parse_pins(std::optional<std::string_view> text) {
    if (!text || text->find_first_not_of(" \t\r\n") == std::string_view::npos) return Pins{};
    if (!json_strict::members_unique(*text, is_pin_record)) return fail(std::string(UNREADABLE));
    auto value = json_depth::parse(*text);
    if (!value.is_object()) return fail(std::string(UNREADABLE));
    Pins pins;
    for (const auto& [workspace, pin] : value.items()) pins.emplace(workspace, TRY(read_pin(pin)));
    return pins;
}

}  // namespace qir::project_commands
