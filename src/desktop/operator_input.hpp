#pragma once
// The operator's hands: pointer, keys, text, the wheel and the clipboard, each action over a
// fresh input simulator after the safety gate.
#include "desktop/operator.hpp"

namespace qir::operator_ {

// An action of several steps (a double click, a drag, a text, a scroll) reads the kill switch
// and the Stop of the turn it runs in before each step, and every action while it waits within
// one (typing lets the focused client read its keys), and ends there with the halt refusal or
// "Stopped."; whatever it still holds down is let go.

Result<void> move_mouse(std::int32_t x, std::int32_t y);
// "middle" and "right" (lower-cased, not trimmed) pick those buttons; anything else the left.
Result<void> click(std::string_view button);
// Two left clicks with no pause: X carries no click count, so the receiving toolkit pairs
// them by time and distance (and so also pairs two single clicks made within its interval).
Result<void> double_click();
Result<void> drag(std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2);
Result<void> type_text(std::string_view text);
Result<void> press_key(std::string_view key);
// |amount| clicks of the wheel: down (button 5) for a positive amount, up (4) for a negative.
// Beyond MAX_SCROLL_LINES either way it is refused before any check, as an argument is.
inline constexpr std::int64_t MAX_SCROLL_LINES = 1000;
Result<void> scroll(std::int32_t amount);
Result<std::pair<std::int32_t, std::int32_t>> cursor_location();
// The clipboard's text; past CLIPBOARD_GET_BYTES its start, followed by CLIPBOARD_CUT_NOTE.
inline constexpr std::size_t CLIPBOARD_GET_BYTES = 1024 * 1024;
inline constexpr const char* CLIPBOARD_CUT_NOTE = "\n\n[The clipboard holds {} bytes; only the first {} are shown here.]";
Result<std::string> clipboard_get();
Result<void> clipboard_set(const std::string& text);

std::string describe_drag(const Result<void>& outcome, std::int32_t x1, std::int32_t y1, std::int32_t x2, std::int32_t y2);
std::string describe_typed(const Result<void>& outcome, std::string_view text);
std::string describe_double_click(const Result<void>& outcome);
std::string describe_copied(const Result<void>& outcome, std::string_view text);
std::string describe_clipboard(const Result<std::string>& outcome);

}  // namespace qir::operator_
