#pragma once
// Text and file helpers shared by the skill-pack sources (not part of the module's surface).
#include "core/result.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qir::skills::text {

// One code point decoded from `bytes` at `pos` (advanced past it); nothing for a byte
// sequence that is not well-formed UTF-8 (pos then moves past the first byte).
std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t& pos);
bool valid_utf8(std::string_view bytes);
void append_utf8(std::string& out, char32_t cp);

// Unicode letters (and letter numbers) and numbers.
bool is_alphanumeric(char32_t cp);
// The Unicode White_Space property.
bool is_white_space(char32_t cp);
std::string_view trim_white_space(std::string_view text);

// The whole file as UTF-8 text; a failure is the system's error text.
Result<std::string> read_file(const std::filesystem::path& path);
// Written in place: created or truncated (0666 before the umask), then the whole text.
Result<void> write_file(const std::filesystem::path& path, std::string_view text);

}  // namespace qir::skills::text
