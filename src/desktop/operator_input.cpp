#include "desktop/operator_input.hpp"

#include "desktop/operator_gate.hpp"
#include "desktop/platform.hpp"

#include "core/unicode.hpp"
#include "engines/tool_calls/cloud_llm.hpp"
#include "turns/chat_turn.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace qir::operator_ {
namespace {

constexpr unsigned LEFT = 1, MIDDLE = 2, RIGHT = 3, WHEEL_UP = 4, WHEEL_DOWN = 5;
constexpr const char* UNKNOWN_KEY = "unknown key: {}";
constexpr const char* SCROLL_OUT_OF_RANGE = "Refusing to scroll {} lines: a scroll moves at most {} lines up or down";

struct NamedKey {
    std::string_view name;
    unsigned long keysym;
};
constexpr NamedKey NAMED_KEYS[] = {
    {"up", 0xff52},  {"down", 0xff54},   {"left", 0xff51},  {"right", 0xff53},  {"tab", 0xff09},
    {"esc", 0xff1b}, {"escape", 0xff1b}, {"enter", 0xff0d}, {"return", 0xff0d}, {"space", 0x20},
    {"backspace", 0xff08},
};

// The keysym that types `cp`: Latin-1 characters are their own keysyms, the rest the
// Unicode keysyms; a tab and a line break are the keys of those names.
unsigned long keysym_for(char32_t cp) {
    if (cp == U'\t') return 0xff09;
    if (cp == U'\n' || cp == U'\r') return 0xff0d;
    if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return cp;
    return 0x01000000UL | cp;
}

// Read before every step of an action of several: the kill switch and the Stop of the turn that
// asked for the action end a long text, a scroll or a drag where they have got to, also when
// they come while the simulator is being made (the display may keep it waiting). Outside a
// turn the token is never stopped, and only the kill switch ends them.
Result<void> still_wanted(const std::stop_token& stop) {
    TRY(ensure_not_halted());
    if (stop.stop_requested()) return fail(std::string(cloud_llm::STOPPED));
    return {};
}

// The checks every pointer, key, text and scroll action passes, in their order. The simulator's
// own waits within a step (typing lets the focused client read its keys) hear the same two.
Result<InputSimulator> admitted(const std::stop_token& stop) {
    TRY(ensure_not_halted());
    TRY(check_rate_limit());
    auto simulator = TRY(new_input_simulator());
    simulator.connection().hear_stop([stop] { return still_wanted(stop); });
    return simulator;
}

Result<void> click_with(shell::x11::InputConnection& input, unsigned button) {
    TRY(input.press_button(button));
    return input.release_button(button);
}

}  // namespace

Result<void> move_mouse(std::int32_t x, std::int32_t y) {
    auto simulator = TRY(admitted(chat_turn::current_stop_token()));
    return simulator.connection().move_to(x, y);
}

Result<void> click(std::string_view button) {
    auto simulator = TRY(admitted(chat_turn::current_stop_token()));
    std::string lower = unicode::to_lower(button);
    unsigned picked = lower == "middle" ? MIDDLE : lower == "right" ? RIGHT : LEFT;
    return click_with(simulator.connection(), picked);
}

Result<void> double_click() {
    auto stop = chat_turn::current_stop_token();
    auto simulator = TRY(admitted(stop));
    for (int click = 0; click < 2; ++click) {
        TRY(still_wanted(stop));
        TRY(click_with(simulator.connection(), LEFT));
    }
    return {};
}

Result<void> drag(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2) {
    auto stop = chat_turn::current_stop_token();
    auto simulator = TRY(admitted(stop));
    auto& input = simulator.connection();
    TRY(still_wanted(stop));
    TRY(input.move_to(x1, y1));
    TRY(still_wanted(stop));
    TRY(input.press_button(LEFT));
    // Should the move fail or the drag be stopped, releasing the simulator lets the button go.
    TRY(still_wanted(stop));
    TRY(input.move_to(x2, y2));
    return input.release_button(LEFT);
}

Result<void> type_text(std::string_view text) {
    auto stop = chat_turn::current_stop_token();
    auto simulator = TRY(admitted(stop));
    for (std::size_t at = 0; at < text.size();) {
        TRY(still_wanted(stop));
        auto step = unicode::decode_at(text, at);
        at += step.length;
        TRY(simulator.connection().stroke_keysym(keysym_for(step.cp.value_or(U'\uFFFD'))));
    }
    return {};
}

Result<void> press_key(std::string_view key) {
    auto simulator = TRY(admitted(chat_turn::current_stop_token()));
    std::string lower = unicode::to_lower(key);
    std::optional<unsigned long> keysym;
    for (const auto& named : NAMED_KEYS)
        if (lower == named.name) keysym = named.keysym;
    if (!keysym && unicode::char_count(lower) == 1)
        if (auto cp = unicode::decode_at(lower, 0).cp) keysym = keysym_for(*cp);
    if (!keysym) return fail(fmt::format(UNKNOWN_KEY, key));
    return simulator.connection().stroke_keysym(*keysym);
}

Result<void> scroll(std::int32_t amount) {
    // X has no wheel delta, so every line is a click of its own. An amount out of range is
    // refused before the action begins: it is not counted and opens no connection.
    std::int64_t lines = std::llabs(std::int64_t{amount});
    if (lines > MAX_SCROLL_LINES) return fail(fmt::format(SCROLL_OUT_OF_RANGE, amount, MAX_SCROLL_LINES));
    auto stop = chat_turn::current_stop_token();
    auto simulator = TRY(admitted(stop));
    unsigned button = amount > 0 ? WHEEL_DOWN : WHEEL_UP;
    for (std::int64_t i = 0; i < lines; ++i) {
        TRY(still_wanted(stop));
        TRY(click_with(simulator.connection(), button));
    }
    return {};
}

Result<std::pair<std::int32_t, std::int32_t>> cursor_location() {
    auto simulator = TRY(new_input_simulator());
    return simulator.connection().pointer();
}

Result<std::string> clipboard_get() {
    // A clipboard of any size reaches the caller (the model, the page) no larger than this.
    auto head = TRY(platform::clipboard_head(CLIPBOARD_GET_BYTES));
    if (head.bytes <= CLIPBOARD_GET_BYTES) return std::move(head.text);
    return head.text + fmt::format(fmt::runtime(CLIPBOARD_CUT_NOTE), head.bytes, CLIPBOARD_GET_BYTES);
}

Result<void> clipboard_set(const std::string& text) {
    TRY(ensure_not_halted());
    return platform::write_clipboard(text);
}

std::string describe_drag(const Result<void>& outcome, std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2) {
    if (!outcome) return outcome.error();
    return fmt::format("Dragged from ({}, {}) to ({}, {})", x1, y1, x2, y2);
}

std::string describe_typed(const Result<void>& outcome, std::string_view text) {
    if (!outcome) return outcome.error();
    return fmt::format("Typed {} characters", unicode::char_count(text));
}

std::string describe_double_click(const Result<void>& outcome) { return outcome ? "Double-clicked" : outcome.error(); }

std::string describe_copied(const Result<void>& outcome, std::string_view text) {
    if (!outcome) return outcome.error();
    return fmt::format("Copied {} characters to clipboard", unicode::char_count(text));
}

std::string describe_clipboard(const Result<std::string>& outcome) {
    if (!outcome) return outcome.error();
    return outcome->empty() ? "Clipboard is empty." : *outcome;
}

}  // namespace qir::operator_
