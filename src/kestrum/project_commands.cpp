#include "kestrum/project_commands.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <set>

namespace qir::project_commands {
namespace {

constexpr std::string_view UNREADABLE = "The stored project-command approvals are unreadable.";

// Decodes one UTF-8 scalar value at `at`; nothing for a malformed, overlong or surrogate form.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t value = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (at + length > text.size()) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    static constexpr char32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < SMALLEST[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    at += length;
    return value;
}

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

// Finds a member given twice in a pin or in one of its commands; nlohmann keeps the last
// value silently, which would let a second "sha256" override the one a reviewer saw.
class DuplicateMembers final : public nlohmann::json_sax<nlohmann::json> {
public:
    bool found = false;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        m_stack.push_back(Frame{true, {}, {}});
        return true;
    }
    bool key(string_t& name) override {
        Frame& frame = m_stack.back();
        if (!frame.keys.insert(name).second && is_record()) found = true;
        frame.key = name;
        return true;
    }
    bool end_object() override {
        m_stack.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        m_stack.push_back(Frame{false, {}, {}});
        return true;
    }
    bool end_array() override {
        m_stack.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Frame {
        bool object;
        std::set<std::string> keys;
        std::string key;
    };
    // The innermost object is a pin (the map's member) or a command (an element of a pin's "commands").
    bool is_record() const {
        if (m_stack.size() == 2) return m_stack[0].object;
        return m_stack.size() == 4 && m_stack[0].object && m_stack[1].object && m_stack[1].key == "commands" &&
               !m_stack[2].object;
    }
    std::vector<Frame> m_stack;
};

Result<std::string> text_member(const nlohmann::json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return fail(std::string(UNREADABLE));
    return it->get<std::string>();
}

Result<Pin> read_pin(const nlohmann::json& value) {
    if (!value.is_object()) return fail(std::string(UNREADABLE));
    Pin pin;
    pin.sha256 = TRY(text_member(value, "sha256"));
    pin.approved_at = TRY(text_member(value, "approved_at"));
    auto commands = value.find("commands");
    if (commands == value.end() || !commands->is_array()) return fail(std::string(UNREADABLE));
    for (const auto& entry : *commands) {
        if (!entry.is_object()) return fail(std::string(UNREADABLE));
        pin.commands.push_back(CommandEntry{TRY(text_member(entry, "key")), TRY(text_member(entry, "command"))});
    }
    return pin;
}

}  // namespace

bool is_visible_text(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        auto c = next_scalar(text, at);
        if (!c || is_hidden(*c)) return false;
    }
    return true;
}

Result<Pins> parse_pins(std::optional<std::string_view> text) {
    if (!text || text->find_first_not_of(" \t\r\n") == std::string_view::npos) return Pins{};
    DuplicateMembers duplicates;
    if (!nlohmann::json::sax_parse(*text, &duplicates) || duplicates.found) return fail(std::string(UNREADABLE));
    auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return fail(std::string(UNREADABLE));
    Pins pins;
    for (const auto& [workspace, pin] : value.items()) pins.emplace(workspace, TRY(read_pin(pin)));
    return pins;
}

}  // namespace qir::project_commands
