#pragma once
// Small readings of text that several modules share, so that a number or a name reads the
// same wherever the program takes it in.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qir::text {

// Only the ASCII letters A-Z change; every other byte (UTF-8 included) stays as it is,
// whatever the process locale.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);
// Equal once both are ascii_lower'ed.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// The parts with `separator` between each two of them; empty parts are kept.
std::string join(std::span<const std::string> parts, std::string_view separator);

// Decimal digits with an optional leading "+" (no other sign, no spaces); nothing for any
// other text or a value beyond 64 bits. Plus::Refused takes digits only (names and options
// that never carry a sign).
enum class Plus { Allowed, Refused };
std::optional<std::uint64_t> parse_unsigned(std::string_view text, Plus plus = Plus::Allowed);

// A decimal number as settings store it: digits with an optional sign ("+" or "-"),
// fraction and exponent, or the words from_chars takes ("inf", "nan"). No spaces: callers
// trim what their values may carry around the number.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace qir::text
