#pragma once
// Text and file helpers shared by the skill-pack sources (not part of the module's surface).
#include "core/result.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qir::skills::text {

// Unicode letters (and letter numbers) and numbers.
bool is_alphanumeric(char32_t cp);

// The whole file as UTF-8 text; a failure is the system's error text.
Result<std::string> read_file(const std::filesystem::path& path);
// Written in place: created or truncated (0666 before the umask), then the whole text.
Result<void> write_file(const std::filesystem::path& path, std::string_view text);

}  // namespace qir::skills::text
