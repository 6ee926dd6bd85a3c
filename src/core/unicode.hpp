#pragma once
// UTF-8 as every part of the program reads it: strict decoding (no overlong forms, no
// surrogates, nothing past U+10FFFF) and the Unicode White_Space property, so that a check
// or a trim means the same wherever a text is taken in.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qir::unicode {

// One step of decoding at `at` (which must be inside `bytes`): the code point, or nothing for
// a malformed sequence. `length` is what the step covers: the whole character, or for a
// malformed sequence its maximal well-formed prefix (at least one byte), so that each bad
// sequence counts once.
struct Decoded {
    std::optional<char32_t> cp;
    std::size_t length = 1;
};
Decoded decode_at(std::string_view bytes, std::size_t at);

// decode_at, with `pos` moved past the step.
std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t& pos);

// Well-formed UTF-8 throughout.
bool valid_utf8(std::string_view bytes);
// The text with each malformed sequence (as decode_at steps over it) replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);
// The byte length of the White_Space character that starts at `at`, or 0 when none does
// (also at or past the end).
std::size_t white_space_at(std::string_view text, std::size_t at);
// Without White_Space characters at either end. Malformed bytes count as text.
std::string_view trim_white_space(std::string_view text);
// Without White_Space characters at its end.
std::string_view trim_end_white_space(std::string_view text);
// The characters of UTF-8 text as decode_at steps over it: a well-formed character counts
// once, and so does each malformed sequence, which lossy_utf8 shows as one U+FFFD. A limit in
// characters thus means what the reader will see.
std::size_t char_count(std::string_view text);
// The first `chars` characters, counted as char_count counts them, never cutting one in two
// (nor a malformed sequence); the whole text when it is shorter.
std::string_view first_chars(std::string_view text, std::size_t chars);

// The full Unicode lower-case mapping of the root locale (one character may become several,
// a final capital sigma becomes the final form), whatever the process's locale is: a Turkish
// locale must not turn "I" into a dotless "ı". Malformed bytes become U+FFFD first.
std::string to_lower(std::string_view text);

}  // namespace qir::unicode
