#pragma once
// Small readings of text that several modules share, so that a number or a name reads the
// same wherever the program takes it in.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qir::text {

// Only the ASCII letters A-Z change; every other byte (UTF-8 included) stays as it is,
// whatever the process locale.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
// Equal once both are ascii_lower'ed.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// The lines of `text` (split at line feeds), each without ASCII white space at either end;
// empty lines dropped. The first line of a program's output is read this way.
std::vector<std::string> trimmed_lines(std::string_view text);

// The parts with `separator` between each two of them; empty parts are kept.
std::string join(std::span<const std::string> parts, std::string_view separator);
std::string join(std::span<const std::string_view> parts, std::string_view separator);

// Every occurrence of `from`, taken left to right without overlap, replaced with `to`; an
// empty `from` changes nothing.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// Decimal digits with an optional leading "+" (no other sign, no spaces); nothing for any
// other text or a value beyond 64 bits. Plus::Refused takes digits only (names and options
// that never carry a sign).
enum class Plus { Allowed, Refused };
std::optional<std::uint64_t> parse_unsigned(std::string_view text, Plus plus = Plus::Allowed);

// A decimal number as settings store it: digits with an optional sign ("+" or "-"),
// fraction and exponent, or the words from_chars takes ("inf", "nan"). No spaces: callers
// trim what their values may carry around the number.
std::optional<double> parse_decimal(std::string_view text);

// True when no character of the text could hide from or mislead a reader: no control
// character (tab and line feed included; C0, DEL, C1), no invisible or format character
// (soft hyphen, zero-width and bidirectional controls, the word-joiner block, byte-order
// mark, variation selectors, Hangul fillers, tag characters) and no unusual space. The plain
// space is visible; the empty text is visible; text that is not UTF-8 is not.
bool is_visible_text(std::string_view text);

// A text as a debug print shows it, for logs and messages that quote a name or a path: in
// double quotes, with the quote, the backslash, tab, line feed, carriage return and NUL
// escaped, every other character that is_visible_text refuses written as "\u{200b}" (but for
// the spaces of other widths, which the quotes show as spaces), and each malformed UTF-8
// sequence as "\u{fffd}".
std::string debug_quoted(std::string_view text);

// A duration in the runtime's usual notation: "0ns", "850µs", "12.5ms", "1.000001s".
std::string duration_text(std::chrono::nanoseconds duration);

// A size as a limit is named to the user: "16 MiB", "4 KiB" when it is a whole number of
// them, else "1500 bytes".
std::string size_text(std::size_t bytes);

}  // namespace qir::text
